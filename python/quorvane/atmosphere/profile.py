"""A vertical profile of the air and the atmosphere table the simulator reads."""

import math
import pathlib
from dataclasses import dataclass, field

import numpy as np

from .. import files
from ..command import CommandError

# The 1976 standard atmosphere's geopotential conversion: its Earth radius and standard gravity.
EARTH_RADIUS_1976 = 6356766.0  # [m]
G0_1976 = 9.80665  # [m/s2]
KNOT = 1852.0 / 3600.0  # [m/s]
TABLE_HEADER = "altitude[m],temperature[K],pressure[Pa]"
WIND_HEADER = ",wind_speed[m/s],direction[deg]"


class AtmosphereError(CommandError):
    """A profile that cannot be read or made into a table; the text names the file."""


@dataclass
class Profile:
    """The air at increasing geometric altitudes, as one table holds it.

    `direction` is where the wind blows from, clockwise from North, as the simulator's wind
    table gives it; `wind_speed` and `direction` are None for a profile without wind.
    """

    altitude: np.ndarray  # geometric [m]
    temperature: np.ndarray  # [K]
    pressure: np.ndarray  # [Pa]
    wind_speed: np.ndarray = None  # [m/s]
    direction: np.ndarray = None  # [deg]
    source: dict = field(default_factory=dict)  # what was read: file, levels, time, site

    def describe(self):
        """One line of what the table holds."""
        wind = "with wind" if self.wind_speed is not None else "no wind"
        return (f"{len(self.altitude)} levels from {self.altitude[0]:.0f} m to "
                f"{self.altitude[-1]:.0f} m, {wind}")


def geometric_from_geopotential(height_m):
    """Geometric altitude [m] of a geopotential height [m], as the 1976 tables relate them."""
    height_m = np.asarray(height_m, dtype=float)
    return EARTH_RADIUS_1976 * height_m / (EARTH_RADIUS_1976 - height_m)


def wind_from_components(u, v):
    """Speed [m/s] and direction [deg] (where the wind blows from, clockwise from North) of the
    eastward and northward wind components [m/s]."""
    u, v = np.asarray(u, dtype=float), np.asarray(v, dtype=float)
    return np.hypot(u, v), np.degrees(np.arctan2(-u, -v)) % 360.0


def finished(profile, where):
    """The profile sorted by altitude with levels of one altitude dropped after the first, its
    directions unwrapped (so that the table's linear interpolation turns the short way round),
    checked as the simulator checks a table."""
    order = np.argsort(profile.altitude, kind="stable")
    keep = np.concatenate(([True], np.diff(profile.altitude[order]) > 0))
    order = order[keep]
    take = (lambda a: None if a is None else np.asarray(a, dtype=float)[order])
    result = Profile(take(profile.altitude), take(profile.temperature), take(profile.pressure),
                     take(profile.wind_speed), take(profile.direction), dict(profile.source))
    if len(result.altitude) < 2:
        raise AtmosphereError(f"{where}: fewer than two levels with height, temperature and "
                              f"pressure")
    if result.direction is not None:
        result.direction = np.degrees(np.unwrap(np.radians(result.direction)))
    for name in ("altitude", "temperature", "pressure", "wind_speed", "direction"):
        values = getattr(result, name)
        if values is not None and not np.all(np.isfinite(values)):
            raise AtmosphereError(f"{where}: a {name.replace('_', ' ')} that is not a number")
    if not (np.all(result.temperature > 0) and np.all(result.pressure > 0)):
        raise AtmosphereError(f"{where}: a temperature or pressure that is not positive")
    rising = np.nonzero(np.diff(result.pressure) > 0)[0]
    if len(rising):
        i = rising[0]
        raise AtmosphereError(
            f"{where}: the pressure rises with altitude from {result.pressure[i]:g} Pa at "
            f"{result.altitude[i]:.1f} m to {result.pressure[i + 1]:g} Pa at "
            f"{result.altitude[i + 1]:.1f} m")
    return result


def table_text(profile):
    """The atmosphere table of a finished profile, numbers to ten significant digits."""
    wind = profile.wind_speed is not None
    lines = [TABLE_HEADER + (WIND_HEADER if wind else "")]
    for i in range(len(profile.altitude)):
        cells = [profile.altitude[i], profile.temperature[i], profile.pressure[i]]
        if wind:
            cells += [profile.wind_speed[i], profile.direction[i]]
        lines.append(",".join(f"{float(c):.10g}" for c in cells))
    return "\n".join(lines) + "\n"


def write_table(profile, path):
    """Writes the profile's atmosphere table to `path`."""
    path = pathlib.Path(path)
    try:
        files.write_text(path, table_text(profile))
    except OSError as error:
        raise AtmosphereError(f"{path}: cannot write: {error.strerror}") from None
    return path


def is_number(text):
    try:
        return math.isfinite(float(text))
    except ValueError:
        return False
