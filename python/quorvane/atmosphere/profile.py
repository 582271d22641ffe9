"""A vertical profile of the air and the atmosphere table the simulator reads."""

import pathlib
from dataclasses import dataclass, field

import numpy as np

from .. import files
from ..errors import CommandError

# Normal gravity on the WGS 84 ellipsoid (NIMA TR8350.2, eq. 4-1 and Table 3.4): equatorial
# gravity, Somigliana's constant and the first eccentricity squared; with the semi-major axis,
# the flattening and m = w^2 a^2 b / GM, the effective radius of the free-air gradient
# (TR8350.2, eq. 4-3: g(h) = g (1 - 2 h (1 + f + m - 2 f sin^2 lat) / a + ...)).
WGS84_EQUATORIAL_GRAVITY = 9.7803253359  # [m/s2]
WGS84_SOMIGLIANA_K = 0.00193185265241  # [-]
WGS84_E2 = 0.00669437999013  # [-]
WGS84_A = 6378137.0  # [m]
WGS84_F = 1.0 / 298.257223563  # [-]
WGS84_M = 0.00344978650684  # [-]
G0 = 9.80665  # [m/s2], WMO standard gravity of geopotential
# The 1976 standard atmosphere's geopotential relation, for the plausibility checks: its radius.
EARTH_RADIUS_1976 = 6356766.0  # [m]
KNOT = 1852.0 / 3600.0  # [m/s]
ZERO_CELSIUS = 273.15  # [K]
R_AIR = 287.0531  # [J/(kg K)], the simulator's gas constant of air

# Air as it can be, to tell a unit slip from the weather: the simulator checks its tables by the
# same numbers.
ALTITUDE_RANGE = (-5000.0, 1.0e6)  # [m] of a level (below the Dead Sea, above the thermosphere)
TEMPERATURE_RANGE = (100.0, 400.0)  # [K] up to 100 km: the coldest mesopause, the hottest ground
TEMPERATURE_TOP_ABOVE = 3000.0  # [K] the hottest thermosphere, above 100 km
TEMPERATURE_RANGE_TOP = 100000.0  # [m]
SCALE_HEIGHT = 7000.0  # [m] of the air's pressure p0 exp(-z / H), p0 = 101325 Pa
PRESSURE_FACTOR = 3.0  # [-] a level below 30 km lies within this factor of p0 exp(-z / H)
PRESSURE_CHECK_TOP = 30000.0  # [m]
THICKNESS_TOLERANCE = 0.25  # [-] of the hydrostatic thickness above the bottom level
THICKNESS_SLACK = 20.0  # [m] for the rounding of heights and pressures near the bottom
# A column's unit as a factor and an offset to SI.
UNITS = {
    "altitude": {"m": (1.0, 0.0), "ft": (0.3048, 0.0), "km": (1000.0, 0.0)},
    "temperature": {"K": (1.0, 0.0), "C": (1.0, ZERO_CELSIUS)},
    "pressure": {"Pa": (1.0, 0.0), "hPa": (100.0, 0.0), "kPa": (1000.0, 0.0)},
}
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


def normal_gravity(latitude):
    """Gravity [m/s2] on the WGS 84 ellipsoid at a geodetic latitude [deg] (Somigliana)."""
    s2 = np.sin(np.radians(latitude)) ** 2
    return WGS84_EQUATORIAL_GRAVITY * (1.0 + WGS84_SOMIGLIANA_K * s2) / np.sqrt(1.0 - WGS84_E2 * s2)


def effective_radius(latitude):
    """The radius [m] at which gravity falls off with height as it does above the ellipsoid at a
    latitude [deg], to first order: a / (1 + f + m - 2 f sin^2 lat)."""
    s2 = np.sin(np.radians(latitude)) ** 2
    return WGS84_A / (1.0 + WGS84_F + WGS84_M - 2.0 * WGS84_F * s2)


def geometric_from_geopotential(height_m, latitude):
    """Geometric altitude [m] of a geopotential height [m] at a latitude [deg]: with normal
    gravity g and the effective radius R there, z = R H / (g / g0 R - H)."""
    height_m = np.asarray(height_m, dtype=float)
    radius = effective_radius(latitude)
    return radius * height_m / (normal_gravity(latitude) / G0 * radius - height_m)


def geopotential_from_geometric(altitude_m, latitude):
    """Geopotential height [m] of a geometric altitude [m] at a latitude [deg], the inverse of
    geometric_from_geopotential: H = g / g0 R z / (R + z)."""
    altitude_m = np.asarray(altitude_m, dtype=float)
    radius = effective_radius(latitude)
    return normal_gravity(latitude) / G0 * radius * altitude_m / (radius + altitude_m)


def wind_from_components(u, v):
    """Speed [m/s] and direction [deg] (where the wind blows from, clockwise from North) of the
    eastward and northward wind components [m/s]."""
    u, v = np.asarray(u, dtype=float), np.asarray(v, dtype=float)
    return np.hypot(u, v), np.degrees(np.arctan2(-u, -v)) % 360.0


def layer_thickness(temperature, pressure):
    """Geopotential thickness [m] of each layer between consecutive levels of temperatures [K]
    and pressures [Pa], the temperature linear in height across it (the closed form of the 1976
    atmosphere's layers): R T_m ln(p1 / p2) / g0, T_m = (T2 - T1) / ln(T2 / T1) the log mean."""
    t1, t2 = temperature[:-1], temperature[1:]
    log_ratio = np.log(t2 / t1)
    mean = np.divide(t2 - t1, log_ratio, out=t1.copy(), where=np.abs(log_ratio) > 1e-12)
    return R_AIR * mean * np.log(pressure[:-1] / pressure[1:]) / G0


def _first(bad):
    found = np.nonzero(bad)[0]
    return int(found[0]) if len(found) else None


def temperature_fault(altitude, temperature, pressure):
    """The first level whose temperature no air has (TEMPERATURE_RANGE up to 100 km), or None."""
    top = np.where(altitude > TEMPERATURE_RANGE_TOP, TEMPERATURE_TOP_ABOVE, TEMPERATURE_RANGE[1])
    return _first(~((temperature >= TEMPERATURE_RANGE[0]) & (temperature <= top)))


def geopotential_1976(altitude):
    """Geopotential height [m] of a geometric altitude [m] by the 1976 atmosphere's relation."""
    return EARTH_RADIUS_1976 * altitude / (EARTH_RADIUS_1976 + altitude)


def thickness_fault(altitude, temperature, pressure):
    """The first level whose height above the bottom level is not the hydrostatic thickness of
    the layers below it (within THICKNESS_TOLERANCE and THICKNESS_SLACK), or None. Heights are
    taken as geopotential by the 1976 relation: 0.3 % off at other latitudes, far within."""
    height = geopotential_1976(altitude)
    expected = np.cumsum(layer_thickness(temperature, pressure))
    given = height[1:] - height[0]
    bad = _first(np.abs(given - expected) > THICKNESS_TOLERANCE * expected + THICKNESS_SLACK)
    return None if bad is None else bad + 1


def usual_pressure(altitude):
    """p0 exp(-z / H) [Pa]: within 15 % of the 1976 atmosphere below 30 km."""
    return 101325.0 * np.exp(-altitude / SCALE_HEIGHT)


def pressure_fault(altitude, temperature, pressure):
    """The first level below 30 km whose pressure is not within PRESSURE_FACTOR of the usual
    pressure at its height, or None."""
    ratio = pressure / usual_pressure(altitude)
    return _first((altitude < PRESSURE_CHECK_TOP) &
                  ~((ratio >= 1.0 / PRESSURE_FACTOR) & (ratio <= PRESSURE_FACTOR)))


def _air_fault(profile, where, places, columns):
    """The first of the plausibility checks that a finished profile fails, as the message that
    names the level, the column and the unit its values would fit; None when the air can be."""
    air = {"altitude": profile.altitude, "temperature": profile.temperature,
           "pressure": profile.pressure}
    checks = (("temperature", temperature_fault), ("altitude", thickness_fault),
              ("pressure", pressure_fault))
    for quantity, fault in checks:
        i = fault(**air)
        if i is None:
            continue
        label, unit = columns[quantity]
        value = air[quantity][i]
        si_unit = {"temperature": "K", "pressure": "Pa"}.get(quantity)
        shown = f"{value:.6g} {si_unit}"
        if unit and unit != si_unit:
            shown = f"{float(value_of(value, quantity, unit)):.6g} {unit} ({shown})"
        if quantity == "temperature":
            top = TEMPERATURE_TOP_ABOVE if profile.altitude[i] > TEMPERATURE_RANGE_TOP else \
                TEMPERATURE_RANGE[1]
            why = f"{shown} lies outside the air's {TEMPERATURE_RANGE[0]:g} to {top:g} K"
        elif quantity == "pressure":
            usual = usual_pressure(profile.altitude[i])
            why = (f"{shown} at {profile.altitude[i]:.0f} m is {value / usual:.3g} times the "
                   f"usual {usual:.0f} Pa (a level below {PRESSURE_CHECK_TOP / 1000:g} km lies "
                   f"within a factor {PRESSURE_FACTOR:g})")
        else:
            height = geopotential_1976(profile.altitude)
            expected = float(np.sum(layer_thickness(profile.temperature[:i + 1],
                                                    profile.pressure[:i + 1])))
            why = (f"{height[i] - height[0]:.6g} m above the bottom level where the pressures "
                   f"and temperatures give {expected:.6g} m (hydrostatic, to "
                   f"{100 * THICKNESS_TOLERANCE:g} % + {THICKNESS_SLACK:g} m)")
        written = value_of(air[quantity], quantity, unit) if unit else None
        fits = [other for other in UNITS[quantity] if unit and other != unit and
                fault(**dict(air, **{quantity: in_unit(written, quantity, other)})) is None]
        hint = f"; the column's values fit {fits[0]}, not {unit}" if fits else ""
        return f"{where}: {places[i]}, {label}: {why}{hint}"
    return None


def value_of(si, quantity, unit):
    """The values in `unit` of SI values [m, K or Pa]."""
    factor, offset = UNITS[quantity][unit]
    return (np.asarray(si, dtype=float) - offset) / factor


def in_unit(values, quantity, unit):
    """SI values [m, K or Pa] of values in `unit`."""
    factor, offset = UNITS[quantity][unit]
    return np.asarray(values, dtype=float) * factor + offset


def finished(profile, where, places, columns):
    """The profile sorted by altitude with levels of one altitude dropped after the first, its
    directions unwrapped (so that the table's linear interpolation turns the short way round),
    checked as the simulator checks a table and for air that can be (docs/atmosphere.md).

    `places` names each level in the file's own terms ("line 7"), in the profile's order;
    `columns` maps altitude, temperature and pressure to their column's label and unit (a unit
    of UNITS, or None), for messages that say which unit the values would fit."""
    order = np.argsort(profile.altitude, kind="stable")
    keep = np.concatenate(([True], np.diff(profile.altitude[order]) > 0))
    order = order[keep]
    take = (lambda a: None if a is None else np.asarray(a, dtype=float)[order])
    result = Profile(take(profile.altitude), take(profile.temperature), take(profile.pressure),
                     take(profile.wind_speed), take(profile.direction), dict(profile.source))
    places = [places[k] for k in order]
    if len(result.altitude) < 2:
        raise AtmosphereError(f"{where}: fewer than two levels with height, temperature and "
                              f"pressure")
    for name in ("altitude", "temperature", "pressure", "wind_speed", "direction"):
        values = getattr(result, name)
        if values is not None and not np.all(np.isfinite(values)):
            i = _first(~np.isfinite(values))
            raise AtmosphereError(f"{where}: {places[i]}: a {name.replace('_', ' ')} that is not "
                                  f"a finite number")
    i = _first((result.altitude < ALTITUDE_RANGE[0]) | (result.altitude > ALTITUDE_RANGE[1]))
    if i is not None:
        raise AtmosphereError(f"{where}: {places[i]}: altitude {result.altitude[i]:g} m lies "
                              f"outside {ALTITUDE_RANGE[0]:g} to {ALTITUDE_RANGE[1]:g} m")
    if result.direction is not None:
        result.direction = np.degrees(np.unwrap(np.radians(result.direction)))
    i = _first(~(result.pressure > 0))
    if i is not None:
        raise AtmosphereError(f"{where}: {places[i]}: pressure {result.pressure[i]:g} Pa is not "
                              f"positive")
    i = _first(np.diff(result.pressure) > 0)
    if i is not None:
        raise AtmosphereError(
            f"{where}: {places[i + 1]}: the pressure rises with altitude from "
            f"{result.pressure[i]:g} Pa at {result.altitude[i]:.1f} m to "
            f"{result.pressure[i + 1]:g} Pa at {result.altitude[i + 1]:.1f} m")
    fault = _air_fault(result, where, places, columns)
    if fault:
        raise AtmosphereError(fault)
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
