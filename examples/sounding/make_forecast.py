"""Writes launch_day_forecast.nc: a small pressure-level ensemble forecast around the sounding
rocket's launch site, laid out as the global forecast products are (z, t, u, v on time, number,
level, latitude, longitude), for trying quorvane-import-atmosphere and the ensemble campaign.

The air is the bundled sounding's (launch_day_sounding.txt) on a 1-degree grid at 00 and 06 UTC;
each of the five members turns and scales its winds by its own amount, as forecast members
disagree about the jet. Made-up numbers, not a real forecast.

    quorvane-python make_forecast.py && quorvane-import-atmosphere launch_day_forecast.nc \
        --latitude 39.5 --longitude 140 --time 2026-12-21T03:00 -o launch_day_forecast.csv
"""

import netCDF4
import numpy as np

from quorvane.atmosphere import geopotential_from_geometric, read_sounding

sounding = read_sounding("launch_day_sounding.txt")
latitude = sounding.source["latitude"]  # [deg], the launch site's
members = 5
turn = np.radians([-12.0, -5.0, 0.0, 6.0, 14.0])  # [rad] of each member's wind, clockwise
scale = np.array([0.85, 1.1, 1.0, 0.95, 1.2])
# Wind components of the sounding, eastward and northward [m/s].
u = -sounding.wind_speed * np.sin(np.radians(sounding.direction))
v = -sounding.wind_speed * np.cos(np.radians(sounding.direction))
geopotential = geopotential_from_geometric(sounding.altitude, latitude) * 9.80665

with netCDF4.Dataset("launch_day_forecast.nc", "w") as ds:
    for name, size in (("time", 2), ("number", members), ("level", len(u)), ("latitude", 3),
                       ("longitude", 3)):
        ds.createDimension(name, size)
    time = ds.createVariable("time", "f8", ("time",))
    time.units = "hours since 2026-12-21 00:00:00"
    time[:] = [0, 6]
    ds.createVariable("number", "i4", ("number",))[:] = np.arange(members)
    ds.createVariable("level", "f4", ("level",))[:] = sounding.pressure / 100.0
    ds.createVariable("latitude", "f4", ("latitude",))[:] = [40.5, 39.5, 38.5]
    ds.createVariable("longitude", "f4", ("longitude",))[:] = [139.0, 140.0, 141.0]
    shape = (2, members, len(u), 3, 3)
    dims = ("time", "number", "level", "latitude", "longitude")
    grid = np.zeros(shape)
    ds.createVariable("z", "f4", dims)[:] = geopotential[None, None, :, None, None] + grid
    ds.createVariable("t", "f4", dims)[:] = sounding.temperature[None, None, :, None, None] + grid
    c, s = np.cos(turn)[None, :, None, None, None], np.sin(turn)[None, :, None, None, None]
    k = scale[None, :, None, None, None]
    uu, vv = u[None, None, :, None, None], v[None, None, :, None, None]
    # A clockwise turn of the wind vector by the member's angle.
    ds.createVariable("u", "f4", dims)[:] = k * (uu * c + vv * s) + grid
    ds.createVariable("v", "f4", dims)[:] = k * (vv * c - uu * s) + grid
