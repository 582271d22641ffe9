"""Readers of measured and forecast air: each gives Profiles ready for write_table."""

import csv
import datetime
import warnings

import numpy as np

from .. import files
from .profile import (KNOT, AtmosphereError, Profile, finished, geometric_from_geopotential,
                      is_number, wind_from_components)

G0 = 9.80665  # [m/s2], WMO standard gravity of geopotential
ZERO_CELSIUS = 273.15  # [K]


def _lines(path):
    try:
        return files.read_text(path, errors="replace").splitlines()
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot read: {error.strerror}") from None


def _with_wind_where_missing(altitude, speed, direction):
    """Winds at every level from the levels that report one, linear in the wind components (a
    sounding often lacks the wind at a few levels); None when no level has one."""
    have = np.isfinite(speed) & np.isfinite(direction)
    if not have.any():
        return None, None
    # Components, so that a gap between 350 and 10 deg is bridged through North.
    east = -speed[have] * np.sin(np.radians(direction[have]))
    north = -speed[have] * np.cos(np.radians(direction[have]))
    u = np.interp(altitude, altitude[have], east)
    v = np.interp(altitude, altitude[have], north)
    speed_all, direction_all = wind_from_components(u, v)
    speed_all[have], direction_all[have] = speed[have], direction[have] % 360.0
    return speed_all, direction_all


def read_sounding(path):
    """A radiosonde sounding in the common text-list format: a header line naming the columns
    (PRES HGHT TEMP DWPT RELH MIXR DRCT SKNT ...), a line of units (hPa m C ... deg knot), a line
    of dashes, then one level per line in columns seven characters wide, blank where a value is
    missing. HGHT is geopotential height, converted to geometric altitude; levels without height,
    temperature or pressure are left out, and missing winds are interpolated between levels."""
    lines = _lines(path)
    header = next((i for i, line in enumerate(lines)
                   if {"PRES", "HGHT", "TEMP"} <= set(line.split())), None)
    if header is None:
        raise AtmosphereError(f"{path}: no header line with PRES, HGHT and TEMP: not a sounding "
                              f"in the text-list format")
    names = lines[header].split()
    width = 7
    rows = []
    for number, line in enumerate(lines[header + 1:], start=header + 2):
        if not line.strip() or set(line.strip()) == {"-"} or not is_number(line[:width]):
            if rows:
                break
            continue
        cells = [line[k * width:(k + 1) * width].strip() for k in range(len(names))]
        for name, cell in zip(names, cells):
            if cell and not is_number(cell):
                raise AtmosphereError(f"{path}: line {number}: {name} {cell!r} is not a number")
        rows.append([float(c) if c else np.nan for c in cells])
    if not rows:
        raise AtmosphereError(f"{path}: no levels after the header line")
    table = {name: np.array([r[k] for r in rows]) for k, name in enumerate(names)}
    level = np.isfinite(table["PRES"]) & np.isfinite(table["HGHT"]) & np.isfinite(table["TEMP"])
    altitude = geometric_from_geopotential(table["HGHT"][level])
    speed, direction = (None, None)
    if "SKNT" in table and "DRCT" in table:
        speed, direction = _with_wind_where_missing(
            altitude, table["SKNT"][level] * KNOT, table["DRCT"][level])
    profile = Profile(altitude, table["TEMP"][level] + ZERO_CELSIUS, table["PRES"][level] * 100.0,
                      speed, direction, {"file": str(path), "format": "sounding",
                                         "levels": int(level.sum())})
    return finished(profile, path)


# Columns of a plain CSV profile: (quantity, unit) -> (field, factor, offset) to SI.
_CSV_COLUMNS = {
    ("altitude", "m"): ("altitude", 1.0, 0.0),
    ("height", "m"): ("altitude", 1.0, 0.0),
    ("geopotential height", "m"): ("geopotential", 1.0, 0.0),
    ("temperature", "K"): ("temperature", 1.0, 0.0),
    ("temperature", "C"): ("temperature", 1.0, ZERO_CELSIUS),
    ("pressure", "Pa"): ("pressure", 1.0, 0.0),
    ("pressure", "hPa"): ("pressure", 100.0, 0.0),
    ("wind speed", "m/s"): ("wind_speed", 1.0, 0.0),
    ("wind speed", "kt"): ("wind_speed", KNOT, 0.0),
    ("wind direction", "deg"): ("direction", 1.0, 0.0),
    ("direction", "deg"): ("direction", 1.0, 0.0),
}


def _csv_column(name):
    quantity, _, unit = name.strip().partition("[")
    key = (quantity.strip().lower().replace("_", " "), unit.rstrip("]").strip())
    return _CSV_COLUMNS.get(key)


def read_csv_profile(path):
    """A plain CSV profile: a header line of "quantity[unit]" names (altitude or height [m], or
    geopotential height [m]; temperature [K] or [C]; pressure [Pa] or [hPa]; optionally wind
    speed [m/s] or [kt] and wind direction [deg]), then one level a line."""
    lines = _lines(path)
    reader = csv.reader(line for line in lines if line.strip())
    try:
        header = next(reader)
    except StopIteration:
        raise AtmosphereError(f"{path}: empty file") from None
    columns = [_csv_column(name) for name in header]
    known = ", ".join(f"{q}[{u}]" for q, u in _CSV_COLUMNS)
    for name, column in zip(header, columns):
        if column is None:
            raise AtmosphereError(f"{path}: unknown column {name.strip()!r} (known: {known})")
    values = {}
    for number, row in enumerate(reader, start=2):
        if len(row) != len(header):
            raise AtmosphereError(f"{path}: line {number}: {len(row)} cells, the header has "
                                  f"{len(header)}")
        for (field, factor, offset), cell in zip(columns, row):
            if not is_number(cell):
                raise AtmosphereError(f"{path}: line {number}: {cell.strip()!r} is not a number")
            values.setdefault(field, []).append(float(cell) * factor + offset)
    values = {k: np.array(v) for k, v in values.items()}
    if "geopotential" in values:
        values["altitude"] = geometric_from_geopotential(values.pop("geopotential"))
    missing = [f for f in ("altitude", "temperature", "pressure") if f not in values]
    if missing:
        raise AtmosphereError(f"{path}: no column for the {', '.join(missing)}")
    if ("wind_speed" in values) != ("direction" in values):
        raise AtmosphereError(f"{path}: the wind needs both its speed and its direction")
    profile = Profile(values["altitude"], values["temperature"], values["pressure"],
                      values.get("wind_speed"), values.get("direction"),
                      {"file": str(path), "format": "csv", "levels": len(values["altitude"])})
    return finished(profile, path)


def _dimension(dataset, names, path, what):
    for name in names:
        if name in dataset.variables:
            return name
    raise AtmosphereError(f"{path}: no {what} coordinate ({' or '.join(names)})")


def _bracket(grid, x, path, what, periodic=False):
    """Indices and weights of the two grid points around x on an increasing or decreasing grid;
    a periodic (longitude) grid that closes the circle wraps from its last point to its first."""
    grid = np.asarray(grid, dtype=float)
    if len(grid) == 1:
        if np.isclose(grid[0], x):
            return [(0, 1.0)]
        raise AtmosphereError(f"{path}: the {what} {x:g} is not on the file's one point "
                              f"{grid[0]:g}")
    if periodic:
        x = grid[0] + (x - grid[0]) % 360.0
        step = grid[1] - grid[0]
        if x > grid[-1] and np.isclose(grid[-1] + step, grid[0] + 360.0):
            w = (x - grid[-1]) / step
            return [(len(grid) - 1, 1.0 - w), (0, w)]
    ascending = grid[-1] > grid[0]
    g = grid if ascending else grid[::-1]
    if not g[0] <= x <= g[-1]:
        raise AtmosphereError(f"{path}: the {what} {x:g} lies outside the file's "
                              f"{g[0]:g} to {g[-1]:g}")
    k = min(int(np.searchsorted(g, x, side="right")) - 1, len(g) - 2)
    w = (x - g[k]) / (g[k + 1] - g[k])
    pairs = [(k, 1.0 - w), (k + 1, w)]
    return pairs if ascending else [(len(grid) - 1 - i, wi) for i, wi in pairs]


def read_netcdf(path, latitude, longitude, time=None):
    """Profiles at a launch site from a weather model's pressure-level file in netCDF: the
    variables z (geopotential [m2/s2]), t [K], u and v [m/s] on (time, level, latitude,
    longitude), with an optional ensemble member dimension (number) before the level, as the
    global forecast and reanalysis products lay them out. Interpolated bilinearly in latitude
    and longitude and linearly in time to `time` (a datetime; optional when the file holds one
    time); geopotential becomes geometric altitude. One Profile per member, in member order."""
    try:
        with warnings.catch_warnings():
            # Debian's netCDF4 was built against another numpy release: a harmless ABI notice.
            warnings.filterwarnings("ignore", "numpy.ndarray size changed")
            import netCDF4
    except ImportError:
        raise AtmosphereError("reading netCDF needs Debian's python3-netcdf4") from None
    try:
        files.check(path)
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot read: {error.strerror}") from None
    try:
        dataset = netCDF4.Dataset(str(path))
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot read as netCDF: {error}") from None
    with dataset:
        dataset.set_auto_mask(False)
        names = {
            "time": _dimension(dataset, ("time", "valid_time"), path, "time"),
            "level": _dimension(dataset, ("level", "pressure_level", "isobaricInhPa"), path,
                                "pressure level"),
            "latitude": _dimension(dataset, ("latitude", "lat"), path, "latitude"),
            "longitude": _dimension(dataset, ("longitude", "lon"), path, "longitude"),
        }
        member = next((n for n in ("number", "member", "realization")
                       if n in dataset.dimensions), None)
        for variable in ("z", "t", "u", "v"):
            if variable not in dataset.variables:
                raise AtmosphereError(f"{path}: no variable {variable!r} (z, t, u and v are read)")
        times_variable = dataset.variables[names["time"]]
        times = netCDF4.num2date(times_variable[:], times_variable.units,
                                 getattr(times_variable, "calendar", "standard"),
                                 only_use_cftime_datetimes=False,
                                 only_use_python_datetimes=True)
        times = [t.replace(tzinfo=None) for t in np.atleast_1d(times)]
        if time is None:
            if len(times) > 1:
                raise AtmosphereError(f"{path}: {len(times)} times from {times[0]} to "
                                      f"{times[-1]}: give the launch time")
            time = times[0]
        seconds = [(t - times[0]).total_seconds() for t in times]
        time_weights = _bracket(seconds, (time - times[0]).total_seconds(), path, "launch time")
        lat_weights = _bracket(dataset.variables[names["latitude"]][:], latitude, path,
                               "latitude")
        lon_weights = _bracket(dataset.variables[names["longitude"]][:], longitude, path,
                               "longitude", periodic=True)
        levels_hpa = np.asarray(dataset.variables[names["level"]][:], dtype=float)

        def at_site(variable):
            """(member, level) values of a variable at the site and time."""
            data = dataset.variables[variable]
            dims = list(data.dimensions)
            order = [names["time"]] + ([member] if member else []) + [
                names["level"], names["latitude"], names["longitude"]]
            if sorted(dims) != sorted(order):
                raise AtmosphereError(f"{path}: variable {variable!r} has dimensions "
                                      f"{tuple(dims)}, not {tuple(order)}")
            array = np.transpose(np.asarray(data[:], dtype=float),
                                 [dims.index(d) for d in order])
            if not member:
                array = array[:, np.newaxis]
            total = 0.0
            for it, wt in time_weights:
                for ia, wa in lat_weights:
                    for io, wo in lon_weights:
                        total = total + wt * wa * wo * array[it, :, :, ia, io]
            return total

        z, t, u, v = (at_site(name) for name in ("z", "t", "u", "v"))
    profiles = []
    for m in range(z.shape[0]):
        speed, direction = wind_from_components(u[m], v[m])
        source = {"file": str(path), "format": "netcdf", "levels": len(levels_hpa),
                  "time": time.isoformat(), "latitude": latitude, "longitude": longitude}
        if member:
            source["member"] = m
        profiles.append(finished(Profile(geometric_from_geopotential(z[m] / G0), t[m],
                                         levels_hpa * 100.0, speed, direction, source), path))
    return profiles


def parse_time(text):
    """A launch time given as ISO 8601 (UTC; a trailing Z is allowed)."""
    try:
        value = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise AtmosphereError(f"launch time {text!r} is not ISO 8601 "
                              f"(such as 2026-12-21T06:00)") from None
    if value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return value
