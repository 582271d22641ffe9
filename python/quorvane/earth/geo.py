"""Geodesy for campaign results.

Impact points are latitude and longitude on the WGS84 ellipsoid; footprints are worked out in the
local tangent plane (east, north) at a chosen point. Plain math on floats: the coordinator calls
these once per case.
"""

import math

# WGS84 ellipsoid, the reference of the simulator's latitudes and longitudes.
WGS84_A = 6378137.0  # equatorial radius [m]
WGS84_F = 1.0 / 298.257223563  # flattening [-]
WGS84_E2 = WGS84_F * (2.0 - WGS84_F)  # first eccentricity squared [-]


def ecef_from_geodetic(lat_deg, lon_deg, height_m=0.0):
    """ECEF position [m] of a geodetic point."""
    lat, lon = math.radians(lat_deg), math.radians(lon_deg)
    sin_lat, cos_lat = math.sin(lat), math.cos(lat)
    n = WGS84_A / math.sqrt(1.0 - WGS84_E2 * sin_lat * sin_lat)
    return ((n + height_m) * cos_lat * math.cos(lon),
            (n + height_m) * cos_lat * math.sin(lon),
            (n * (1.0 - WGS84_E2) + height_m) * sin_lat)


def geodetic_from_ecef(x, y, z):
    """(latitude [deg], longitude [deg], height [m]) of an ECEF position [m].

    Fixed-point iteration on the latitude; it converges to rounding within a few steps for any
    point near the Earth's surface.
    """
    p = math.hypot(x, y)
    lat = math.atan2(z, p * (1.0 - WGS84_E2))
    for _ in range(10):
        sin_lat = math.sin(lat)
        n = WGS84_A / math.sqrt(1.0 - WGS84_E2 * sin_lat * sin_lat)
        lat_next = math.atan2(z + WGS84_E2 * n * sin_lat, p)
        if abs(lat_next - lat) < 1e-15:
            lat = lat_next
            break
        lat = lat_next
    sin_lat, cos_lat = math.sin(lat), math.cos(lat)
    n = WGS84_A / math.sqrt(1.0 - WGS84_E2 * sin_lat * sin_lat)
    if abs(cos_lat) > 1e-10:
        height = p / cos_lat - n
    else:
        height = abs(z) - n * (1.0 - WGS84_E2)
    return math.degrees(lat), math.degrees(math.atan2(y, x)), height


def east_north_axes(lat_deg, lon_deg):
    """Unit vectors east and north of the tangent plane at a point, in ECEF components."""
    lat, lon = math.radians(lat_deg), math.radians(lon_deg)
    sin_lat, cos_lat = math.sin(lat), math.cos(lat)
    sin_lon, cos_lon = math.sin(lon), math.cos(lon)
    return ((-sin_lon, cos_lon, 0.0),
            (-sin_lat * cos_lon, -sin_lat * sin_lon, cos_lat))


class TangentPlane:
    """East and north [km] in the tangent plane at an origin on the ellipsoid, and back."""

    def __init__(self, lat_deg, lon_deg):
        self.origin = ecef_from_geodetic(lat_deg, lon_deg)
        self.east, self.north = east_north_axes(lat_deg, lon_deg)
        self.up = _cross(self.east, self.north)

    def east_north(self, lat_deg, lon_deg):
        """(east, north) [km] of a point on the ellipsoid."""
        d = self._offset(lat_deg, lon_deg)
        return _dot(d, self.east) / 1000.0, _dot(d, self.north) / 1000.0

    def height_km(self, lat_deg, lon_deg):
        """Height [km] of a point on the ellipsoid above the plane (negative below it)."""
        return _dot(self._offset(lat_deg, lon_deg), self.up) / 1000.0

    def _offset(self, lat_deg, lon_deg):
        return [a - b for a, b in zip(ecef_from_geodetic(lat_deg, lon_deg), self.origin)]

    def lat_lon(self, east_km, north_km):
        """The point of the ellipsoid below (east, north) [km] of the plane, along the
        plane's normal: the inverse of east_north for points on the ellipsoid."""
        x = [o + 1000.0 * (east_km * e + north_km * n)
             for o, e, n in zip(self.origin, self.east, self.north)]
        # Step along the normal until the height is zero: the height changes by about the step.
        for _ in range(5):
            lat, lon, height = geodetic_from_ecef(*x)
            if abs(height) < 1e-6:
                break
            x = [c - height * u for c, u in zip(x, self.up)]
        lat, lon, _ = geodetic_from_ecef(*x)
        return lat, lon


class AzimuthalEquidistant:
    """Map of the whole globe around a centre that keeps distance and direction from it: a point
    is drawn at its great-circle distance [km] along its initial azimuth. On the mean-radius
    sphere, which is close enough for a picture of footprints thousands of km apart."""

    MEAN_RADIUS = 6371.0088  # IUGG mean Earth radius [km]

    def __init__(self, lat_deg, lon_deg):
        self.lat, self.lon = math.radians(lat_deg), math.radians(lon_deg)

    def east_north(self, lat_deg, lon_deg):
        lat, dlon = math.radians(lat_deg), math.radians(lon_deg) - self.lon
        cos_angle = (math.sin(self.lat) * math.sin(lat)
                     + math.cos(self.lat) * math.cos(lat) * math.cos(dlon))
        angle = math.acos(max(-1.0, min(1.0, cos_angle)))
        azimuth = math.atan2(math.sin(dlon) * math.cos(lat),
                             math.cos(self.lat) * math.sin(lat)
                             - math.sin(self.lat) * math.cos(lat) * math.cos(dlon))
        distance = self.MEAN_RADIUS * angle
        return distance * math.sin(azimuth), distance * math.cos(azimuth)


def _dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def _cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])

