"""Readers of measured and forecast air: each gives Profiles ready for write_table."""

import csv
import datetime
import math
import re
import warnings

import numpy as np

from .. import files
from .profile import (ALTITUDE_RANGE, G0, KNOT, ZERO_CELSIUS, AtmosphereError, Profile,
                      finished, geometric_from_geopotential, wind_from_components)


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


def _number(text):
    """The number a cell holds (inf and nan included), or None for text that is no number."""
    try:
        return float(text)
    except ValueError:
        return None


def _finite(cell, what):
    """The finite number a cell holds; `what` names the cell in the error."""
    value = _number(cell)
    if value is None or not math.isfinite(value):
        finite = "" if value is None else "finite "
        raise AtmosphereError(f"{what} {cell.strip()!r} is not a {finite}number")
    return value


def _latitude_of(path, given, stated, needed):
    """The latitude [deg] the geopotential heights of a one-place profile are converted at: the
    file's own (`stated`) or the one `given`, which a file that states one or has geometric
    heights does not take."""
    if given is not None and not needed:
        raise AtmosphereError(f"{path}: its heights are geometric and the file is one place: a "
                              f"latitude ({given:g}) is not taken")
    if given is not None and stated is not None:
        raise AtmosphereError(f"{path}: the file gives its station latitude {stated:g}: a "
                              f"latitude ({given:g}) is not taken")
    latitude = stated if stated is not None else given
    if needed and latitude is None:
        raise AtmosphereError(f"{path}: its heights are geopotential and it gives no latitude "
                              f"to convert them at: give the latitude (--latitude)")
    if latitude is not None and not -90.0 <= latitude <= 90.0:
        raise AtmosphereError(f"{path}: latitude {latitude:g} lies outside -90 to 90")
    return latitude


def _heights_checked(path, heights, places, column):
    """Geopotential heights [m] that can be converted: finite and within ALTITUDE_RANGE."""
    for height, place in zip(heights, places):
        if not ALTITUDE_RANGE[0] <= height <= ALTITUDE_RANGE[1]:
            raise AtmosphereError(f"{path}: {place}: {column} {height:g} m lies outside "
                                  f"{ALTITUDE_RANGE[0]:g} to {ALTITUDE_RANGE[1]:g} m")
    return heights


STATION_LATITUDE = re.compile(r"^\s*Station latitude:\s*(\S+)\s*$")


def read_sounding(path, latitude=None):
    """A radiosonde sounding in the common text-list format: a header line naming the columns
    (PRES HGHT TEMP DWPT RELH MIXR DRCT SKNT ...), a line of units (hPa m C ... deg knot), a line
    of dashes, then one level per line in columns seven characters wide, blank where a value is
    missing; the station information after the levels gives the "Station latitude:". HGHT is
    geopotential height, converted to geometric altitude at the station latitude (`latitude`
    for a file that gives none); levels without height, temperature or pressure are left out,
    and missing winds are interpolated between levels."""
    lines = _lines(path)
    header = next((i for i, line in enumerate(lines)
                   if {"PRES", "HGHT", "TEMP"} <= set(line.split())), None)
    if header is None:
        raise AtmosphereError(f"{path}: no header line with PRES, HGHT and TEMP: not a sounding "
                              f"in the text-list format")
    names = lines[header].split()
    width = 7
    rows, numbers = [], []
    for number, line in enumerate(lines[header + 1:], start=header + 2):
        if not line.strip() or set(line.strip()) == {"-"} or _number(line[:width]) is None:
            if rows:
                break
            continue
        cells = [line[k * width:(k + 1) * width].strip() for k in range(len(names))]
        for name, cell in zip(names, cells):
            if cell:
                _finite(cell, f"{path}: line {number}: {name}")
        rows.append([float(c) if c else np.nan for c in cells])
        numbers.append(number)
    if not rows:
        raise AtmosphereError(f"{path}: no levels after the header line")
    stated = next((m.group(1) for m in map(STATION_LATITUDE.match, lines) if m), None)
    if stated is not None:
        stated = _finite(stated, f"{path}: station latitude")
    latitude = _latitude_of(path, latitude, stated, True)
    table = {name: np.array([r[k] for r in rows]) for k, name in enumerate(names)}
    level = np.isfinite(table["PRES"]) & np.isfinite(table["HGHT"]) & np.isfinite(table["TEMP"])
    places = [f"line {n}" for n, used in zip(numbers, level) if used]
    heights = _heights_checked(path, table["HGHT"][level], places, "HGHT")
    altitude = geometric_from_geopotential(heights, latitude)
    speed, direction = (None, None)
    if "SKNT" in table and "DRCT" in table:
        speed, direction = _with_wind_where_missing(
            altitude, table["SKNT"][level] * KNOT, table["DRCT"][level])
    profile = Profile(altitude, table["TEMP"][level] + ZERO_CELSIUS, table["PRES"][level] * 100.0,
                      speed, direction, {"file": str(path), "format": "sounding",
                                         "levels": int(level.sum()), "latitude": latitude})
    columns = {"altitude": ("HGHT", "m"), "temperature": ("TEMP", "C"),
               "pressure": ("PRES", "hPa")}
    return finished(profile, path, places, columns)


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


def _csv_unit(name):
    """(quantity, unit) of a "quantity[unit]" column name."""
    quantity, _, unit = name.strip().partition("[")
    return quantity.strip().lower().replace("_", " "), unit.rstrip("]").strip()


def _csv_column(name):
    return _CSV_COLUMNS.get(_csv_unit(name))


def read_csv_profile(path, latitude=None):
    """A plain CSV profile: a header line of "quantity[unit]" names (altitude or height [m], or
    geopotential height [m]; temperature [K] or [C]; pressure [Pa] or [hPa]; optionally wind
    speed [m/s] or [kt] and wind direction [deg]), then one level a line. Geopotential heights
    are converted to geometric altitude at `latitude` [deg], which a profile of geometric
    heights does not take."""
    numbered = [(n, line) for n, line in enumerate(_lines(path), start=1) if line.strip()]
    if not numbered:
        raise AtmosphereError(f"{path}: empty file")
    header = next(csv.reader([numbered[0][1]]))
    columns = [_csv_column(name) for name in header]
    known = ", ".join(f"{q}[{u}]" for q, u in _CSV_COLUMNS)
    for name, column in zip(header, columns):
        if column is None:
            raise AtmosphereError(f"{path}: unknown column {name.strip()!r} (known: {known})")
    values, numbers = {}, []
    for number, line in numbered[1:]:
        row = next(csv.reader([line]))
        if len(row) != len(header):
            raise AtmosphereError(f"{path}: line {number}: {len(row)} cells, the header has "
                                  f"{len(header)}")
        for k, ((field, factor, offset), cell) in enumerate(zip(columns, row)):
            value = _finite(cell, f"{path}: line {number}, column {k + 1} {header[k].strip()}:")
            values.setdefault(field, []).append(value * factor + offset)
        numbers.append(number)
    values = {k: np.array(v) for k, v in values.items()}
    places = [f"line {n}" for n in numbers]
    latitude = _latitude_of(path, latitude, None, "geopotential" in values)
    if "geopotential" in values:
        heights = _heights_checked(path, values.pop("geopotential"), places,
                                   "geopotential height")
        values["altitude"] = geometric_from_geopotential(heights, latitude)
    missing = [f for f in ("altitude", "temperature", "pressure") if f not in values]
    if missing:
        raise AtmosphereError(f"{path}: no column for the {', '.join(missing)}")
    if ("wind_speed" in values) != ("direction" in values):
        raise AtmosphereError(f"{path}: the wind needs both its speed and its direction")
    source = {"file": str(path), "format": "csv", "levels": len(values["altitude"])}
    if latitude is not None:
        source["latitude"] = latitude
    profile = Profile(values["altitude"], values["temperature"], values["pressure"],
                      values.get("wind_speed"), values.get("direction"), source)
    labels = {}
    for k, (name, (field, _, _)) in enumerate(zip(header, columns)):
        labels["altitude" if field == "geopotential" else field] = (
            f"column {k + 1} {name.strip()}", _csv_unit(name)[1])
    return finished(profile, path, places, labels)


def _dimension(dataset, names, path, what):
    for name in names:
        if name in dataset.variables:
            return name
    raise AtmosphereError(f"{path}: no {what} coordinate ({' or '.join(names)})")


def _coordinate(dataset, name, path):
    """A coordinate's values, finite and strictly monotonic (else the interpolation across it
    would mix points that are not neighbours)."""
    values = np.ma.filled(np.ma.asarray(dataset.variables[name][:], dtype=float), np.nan)
    values = np.atleast_1d(values)
    if not np.all(np.isfinite(values)):
        raise AtmosphereError(f"{path}: coordinate {name!r} has a missing or non-finite value")
    steps = np.diff(values)
    if not (np.all(steps > 0) or np.all(steps < 0)):
        raise AtmosphereError(f"{path}: coordinate {name!r} is not monotonic (it neither rises "
                              f"nor falls all along)")
    return values


def _bracket(grid, x, path, what, periodic=False, shown=lambda v: f"{v:g}"):
    """Indices and weights of the two grid points around x on a monotonic grid; a periodic
    (longitude) grid that closes the circle wraps from its last point to its first. `shown`
    writes a value of the grid in the file's terms."""
    grid = np.asarray(grid, dtype=float)
    if len(grid) == 1:
        if np.isclose(grid[0], x):
            return [(0, 1.0)]
        raise AtmosphereError(f"{path}: the {what} {shown(x)} is not on the file's one point "
                              f"{shown(grid[0])}")
    if periodic:
        x = grid[0] + (x - grid[0]) % 360.0
        step = grid[1] - grid[0]
        if x > grid[-1] and np.isclose(grid[-1] + step, grid[0] + 360.0):
            w = (x - grid[-1]) / step
            return [(len(grid) - 1, 1.0 - w), (0, w)]
    ascending = grid[-1] > grid[0]
    g = grid if ascending else grid[::-1]
    if not g[0] <= x <= g[-1]:
        raise AtmosphereError(f"{path}: the {what} {shown(x)} lies outside the file's "
                              f"{shown(g[0])} to {shown(g[-1])}")
    k = min(int(np.searchsorted(g, x, side="right")) - 1, len(g) - 2)
    w = (x - g[k]) / (g[k + 1] - g[k])
    pairs = [(k, 1.0 - w), (k + 1, w)]
    return pairs if ascending else [(len(grid) - 1 - i, wi) for i, wi in pairs]


def iso_utc(moment):
    """A time as ISO 8601 UTC text: 2026-12-21T03:00:00Z."""
    return moment.isoformat() + "Z"


def read_netcdf(path, latitude, longitude, time=None):
    """Profiles at a launch site from a weather model's pressure-level file in netCDF: the
    variables z (geopotential [m2/s2]), t [K], u and v [m/s] on (time, level, latitude,
    longitude), with an optional ensemble member dimension (number) before the level, as the
    global forecast and reanalysis products lay them out. Packed values are unpacked and missing
    ones (_FillValue, missing_value) stay missing: one at a grid point the site is interpolated
    from is refused. Interpolated bilinearly in latitude and longitude and linearly in time to
    `time` (a datetime; optional when the file holds one time); geopotential becomes geometric
    altitude at the site's latitude. One Profile per member, in member order."""
    try:
        with warnings.catch_warnings():
            # Debian's netCDF4 was built against another numpy release: a harmless ABI notice.
            warnings.filterwarnings("ignore", "numpy.ndarray size changed")
            import netCDF4
    except ImportError:
        raise AtmosphereError("reading netCDF needs Debian's python3-netcdf4") from None
    if not -90.0 <= latitude <= 90.0:
        raise AtmosphereError(f"{path}: the latitude {latitude:g} lies outside -90 to 90")
    try:
        files.check(path)
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot read: {error.strerror}") from None
    try:
        dataset = netCDF4.Dataset(str(path))
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot read as netCDF: {error}") from None
    with dataset:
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
        hours = _coordinate(dataset, names["time"], path)
        times = netCDF4.num2date(hours, times_variable.units,
                                 getattr(times_variable, "calendar", "standard"),
                                 only_use_cftime_datetimes=False,
                                 only_use_python_datetimes=True)
        times = [t.replace(tzinfo=None) for t in np.atleast_1d(times)]
        if time is None:
            if len(times) > 1:
                raise AtmosphereError(f"{path}: {len(times)} times from {iso_utc(times[0])} to "
                                      f"{iso_utc(times[-1])}: give the launch time")
            time = times[0]
        seconds = [(t - times[0]).total_seconds() for t in times]
        time_weights = _bracket(
            seconds, (time - times[0]).total_seconds(), path, "launch time",
            shown=lambda s: iso_utc(times[0] + datetime.timedelta(seconds=float(s))))
        lat_grid = _coordinate(dataset, names["latitude"], path)
        lon_grid = _coordinate(dataset, names["longitude"], path)
        lat_weights = _bracket(lat_grid, latitude, path, "latitude")
        lon_weights = _bracket(lon_grid, longitude, path, "longitude", periodic=True)
        levels_hpa = _coordinate(dataset, names["level"], path)

        def at_site(variable):
            """(member, level) values of a variable at the site and time; a missing or
            non-finite value at a grid point it is interpolated from is refused."""
            data = dataset.variables[variable]
            dims = list(data.dimensions)
            order = [names["time"]] + ([member] if member else []) + [
                names["level"], names["latitude"], names["longitude"]]
            if sorted(dims) != sorted(order):
                raise AtmosphereError(f"{path}: variable {variable!r} has dimensions "
                                      f"{tuple(dims)}, not {tuple(order)}")
            array = np.transpose(np.ma.filled(np.ma.asarray(data[:], dtype=float), np.nan),
                                 [dims.index(d) for d in order])
            if not member:
                array = array[:, np.newaxis]
            total = 0.0
            for it, wt in time_weights:
                for ia, wa in lat_weights:
                    for io, wo in lon_weights:
                        if wt * wa * wo == 0.0:
                            continue
                        cell = array[it, :, :, ia, io]
                        if not np.all(np.isfinite(cell)):
                            m, k = np.argwhere(~np.isfinite(cell))[0]
                            of_member = f", member {m}" if member else ""
                            raise AtmosphereError(
                                f"{path}: variable {variable!r} is missing or not finite at "
                                f"level {levels_hpa[k]:g} hPa, time {iso_utc(times[it])}"
                                f"{of_member}, latitude {float(lat_grid[ia]):g}, longitude "
                                f"{float(lon_grid[io]):g}")
                        total = total + wt * wa * wo * cell
            return total

        z, t, u, v = (at_site(name) for name in ("z", "t", "u", "v"))
    profiles = []
    places = [f"level {hpa:g} hPa" for hpa in levels_hpa]
    heights = z / G0
    for m in range(z.shape[0]):
        speed, direction = wind_from_components(u[m], v[m])
        source = {"file": str(path), "format": "netcdf", "levels": len(levels_hpa),
                  "time": time.isoformat(), "latitude": latitude, "longitude": longitude}
        where = path
        if member:
            source["member"] = m
            where = f"{path}: member {m}"
        _heights_checked(where, heights[m], places, "geopotential z / g0")
        profile = Profile(geometric_from_geopotential(heights[m], latitude), t[m],
                          levels_hpa * 100.0, speed, direction, source)
        profiles.append(finished(profile, where, places,
                                 {"altitude": ("variable z", None),
                                  "temperature": ("variable t", None),
                                  "pressure": ("coordinate level", None)}))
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
