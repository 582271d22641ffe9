"""Zones of range safety, and where an IIP trace or an impact meets them.

A zone is a GeoJSON polygon (a file holding a Polygon, a MultiPolygon, or a Feature or
FeatureCollection of them, in longitude and latitude on WGS84) or a circle given by its centre
and radius. A point lies in a polygon by shapely's point-in-polygon test on longitude and
latitude; in a circle when its geodesic distance from the centre (GeographicLib, WGS84) is within
the radius. Distances to a polygon are taken in the tangent plane at its centre (the campaign's
geo.TangentPlane), whose scale error stays below 0.1 % within 300 km of it; beyond FAR_KM of its
edge, as the geodesic distance from its centre less the farthest vertex's (a lower bound, close
at such distances).
"""

import json
import math
import pathlib
import re
from dataclasses import dataclass

import numpy as np

from .. import files
from ..command import CommandError
from ..mc import geo

FAR_KM = 1000.0  # [km]
_CIRCLE = re.compile(r"\s*(-?\d+(?:\.\d*)?)\s*,\s*(-?\d+(?:\.\d*)?)\s*,\s*(\d+(?:\.\d*)?)\s*(km|m)?\s*")


class ZoneError(CommandError, ValueError):
    """A zone that cannot be read; the message names it and says why."""


@dataclass
class Zone:
    """A polygon (`shape`, shapely, in longitude and latitude) or a circle (`centre` (lat, lon)
    [deg] and `radius_km`)."""

    name: str
    shape: object = None
    centre: tuple = None
    radius_km: float = None

    def contains(self, lat, lon):
        """Whether the point (deg) lies in the zone (False for NaN)."""
        if not (math.isfinite(lat) and math.isfinite(lon)):
            return False
        return self.distance_km(lat, lon) <= 0.0

    def distance_km(self, lat, lon):
        """Distance from the zone's edge [km], 0 inside (NaN for NaN)."""
        if not (math.isfinite(lat) and math.isfinite(lon)):
            return math.nan
        if self.shape is None:
            from geographiclib.geodesic import Geodesic
            s12 = Geodesic.WGS84.Inverse(self.centre[0], self.centre[1], lat, lon)["s12"]
            return max(0.0, s12 / 1000.0 - self.radius_km)
        from geographiclib.geodesic import Geodesic
        from shapely.geometry import Point
        if self.shape.covers(Point(lon, lat)):
            return 0.0
        centre = self.shape.centroid
        from_centre = Geodesic.WGS84.Inverse(centre.y, centre.x, lat, lon)["s12"] / 1000.0
        if from_centre > FAR_KM + self._reach_km():
            return from_centre - self._reach_km()
        return self._plane_shape().distance(Point(*self._plane().east_north(lat, lon)))

    def _reach_km(self):
        """The largest distance [km] from the polygon's centre to its vertices."""
        if not hasattr(self, "_reach"):
            from geographiclib.geodesic import Geodesic
            centre = self.shape.centroid
            rings = [p.exterior.coords for p in getattr(self.shape, "geoms", [self.shape])]
            self._reach = max(Geodesic.WGS84.Inverse(centre.y, centre.x, y, x)["s12"]
                              for ring in rings for x, y in ring) / 1000.0
        return self._reach

    def signed_distance_km(self, lat, lon):
        """Distance from the zone's edge [km]: positive outside, negative inside (by how far
        the point lies within it), as a targeting limit needs a margin on both sides."""
        if self.shape is None:
            from geographiclib.geodesic import Geodesic
            s12 = Geodesic.WGS84.Inverse(self.centre[0], self.centre[1], lat, lon)["s12"]
            return s12 / 1000.0 - self.radius_km
        from shapely.geometry import Point
        if not self.shape.covers(Point(lon, lat)):
            return self.distance_km(lat, lon)
        return -self._plane_shape().boundary.distance(Point(*self._plane().east_north(lat, lon)))

    def _plane(self):
        if not hasattr(self, "_tangent"):
            centre = self.shape.centroid
            self._tangent = geo.TangentPlane(centre.y, centre.x)
        return self._tangent

    def _plane_shape(self):
        if not hasattr(self, "_projected"):
            from shapely.ops import transform
            plane = self._plane()
            self._projected = transform(
                lambda x, y, z=None: tuple(np.array(
                    [plane.east_north(b, a) for a, b in zip(np.atleast_1d(x), np.atleast_1d(y))]
                ).T), self.shape)
        return self._projected

    def describe(self):
        if self.shape is None:
            return (f"{self.name}: circle of {self.radius_km:g} km around "
                    f"{self.centre[0]:g} deg, {self.centre[1]:g} deg")
        return f"{self.name}: polygon"


def circle(lat, lon, radius_km, name=None):
    if not (-90 <= lat <= 90 and -180 <= lon <= 360 and radius_km > 0):
        raise ZoneError(f"circle {lat}, {lon}, {radius_km} km: the centre must be a latitude "
                        f"and longitude in degrees and the radius above 0")
    return Zone(name or f"circle {lat:.8g},{lon:.8g},{radius_km:.8g} km", centre=(lat, lon),
                radius_km=radius_km)


def _polygon(doc, where):
    from shapely.geometry import shape
    from shapely.ops import unary_union
    kind = doc.get("type") if isinstance(doc, dict) else None
    if kind == "FeatureCollection":
        parts = [_polygon(f, f"{where} > features[{k}]")
                 for k, f in enumerate(doc.get("features") or [])]
        if not parts:
            raise ZoneError(f"{where}: a FeatureCollection without features")
        return unary_union(parts)
    if kind == "Feature":
        return _polygon(doc.get("geometry"), f"{where} > geometry")
    if kind not in ("Polygon", "MultiPolygon"):
        raise ZoneError(f"{where}: a zone must be a GeoJSON Polygon, MultiPolygon, Feature or "
                        f"FeatureCollection, not {kind!r}")
    try:
        geometry = shape(doc)
    except (ValueError, TypeError, IndexError, AttributeError) as error:
        raise ZoneError(f"{where}: not a polygon ({error})") from None
    if geometry.is_empty or not geometry.is_valid:
        raise ZoneError(f"{where}: the polygon is empty or crosses itself")
    return geometry


def load_zone(spec, base=None):
    """A zone from a GeoJSON file name (relative to `base`), a circle text "LAT,LON,RADIUS km"
    (or "... m"), or an object {"geojson": file} or {"centre": [lat, lon], "radius[km]": r}
    (with an optional "name"), as campaign and problem files give it."""
    base = pathlib.Path(base or ".")
    if isinstance(spec, dict):
        name = spec.get("name")
        if "geojson" in spec:
            zone = load_zone(str(spec["geojson"]), base)
            zone.name = name or zone.name
            return zone
        centre, radius = spec.get("centre", spec.get("center")), spec.get("radius[km]")
        if (not isinstance(centre, list) or len(centre) != 2
                or not all(isinstance(v, (int, float)) for v in centre + [radius])):
            raise ZoneError(f"zone {json.dumps(spec)}: give \"geojson\": FILE, or \"centre\": "
                            f"[LAT, LON] in degrees and \"radius[km]\": R")
        return circle(float(centre[0]), float(centre[1]), float(radius), name)
    text = str(spec)
    match = _CIRCLE.fullmatch(text)
    if match:
        radius = float(match[3]) / (1000.0 if match[4] == "m" else 1.0)
        return circle(float(match[1]), float(match[2]), radius)
    path = base / text
    if "," in text and not path.exists():
        raise ZoneError(f"zone {text!r}: neither a file nor a circle \"LAT,LON,RADIUS km\" "
                        f"(degrees, and a radius above 0 in km or m)")
    try:
        doc = json.loads(files.read_text(path))
    except OSError as error:
        raise ZoneError(f"zone file {text}: {error.strerror}") from None
    except json.JSONDecodeError as error:
        raise ZoneError(f"zone file {text}: not JSON ({error})") from None
    return Zone(pathlib.Path(text).name, shape=_polygon(doc, f"zone file {text}"))


def _edge(trace, zone, k, entering):
    """[time s, lat, lon] where the straight path (in latitude and longitude, with time) between
    rows k - 1 and k crosses the zone's edge, by bisection (row k itself across the date line)."""
    t, lat, lon = trace.time_s, trace.latitude_deg, trace.longitude_deg
    dlon = lon[k] - lon[k - 1]
    if abs(dlon) > 180:
        j = k if entering else k - 1
        return [float(t[j]), float(lat[j]), float(lon[j])]

    def at(f):
        return (t[k - 1] + f * (t[k] - t[k - 1]), lat[k - 1] + f * (lat[k] - lat[k - 1]),
                lon[k - 1] + f * dlon)
    low, high = 0.0, 1.0  # outside at `low` when entering, inside when leaving
    for _ in range(40):
        middle = (low + high) / 2
        _, y, x = at(middle)
        if zone.contains(y, x) == entering:
            high = middle
        else:
            low = middle
    return [float(v) for v in at(high if entering else low)]


def zone_passages(trace, zone):
    """Where an IIP trace meets a zone: {"zone", "entries", "exits" (each [time s, lat, lon],
    found on the straight path between two rows), "closest_approach_km" (0 inside),
    "closest_time_s"}. A trace that starts inside enters at its first row; one that ends inside
    has no exit."""
    inside = [zone.contains(a, b) for a, b in zip(trace.latitude_deg, trace.longitude_deg)]
    entries, exits = [], []
    for k, now in enumerate(inside):
        before = inside[k - 1] if k else False
        if now and not before:
            known = k and math.isfinite(trace.latitude_deg[k - 1])
            entries.append(_edge(trace, zone, k, True) if known else
                           [float(trace.time_s[k]), float(trace.latitude_deg[k]),
                            float(trace.longitude_deg[k])])
        if before and not now:
            known = math.isfinite(trace.latitude_deg[k])
            exits.append(_edge(trace, zone, k, False) if known else
                         [float(trace.time_s[k - 1]), float(trace.latitude_deg[k - 1]),
                          float(trace.longitude_deg[k - 1])])
    distances = np.array([zone.distance_km(a, b) for a, b in
                          zip(trace.latitude_deg, trace.longitude_deg)])
    closest = int(np.nanargmin(distances)) if np.isfinite(distances).any() else None
    return {"zone": zone.name, "entries": entries, "exits": exits,
            "closest_approach_km": None if closest is None else float(distances[closest]),
            "closest_time_s": None if closest is None else float(trace.time_s[closest])}
