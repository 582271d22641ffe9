"""Zones of range safety, and where an IIP trace or an impact meets them.

A zone is a GeoJSON polygon (a file holding a Polygon, a MultiPolygon, or a Feature or
FeatureCollection of them, in longitude and latitude on WGS84) or a circle given by its centre
and radius.

One geometry answers both questions, inside and how far. A polygon's edges are the straight
lines between its positions in longitude and latitude, as GeoJSON defines them (RFC 7946, 3.1.1).
A point lies inside when it lies in the polygon in those coordinates (shapely's covers: the edge
counts as inside), its longitude taken modulo 360, so that a polygon cut at the antimeridian (as
RFC 7946 recommends) or written in longitudes from 0 to 360 deg is one zone. Its distance is the
geodesic distance on WGS84 (PROJ's geodesic, by pyproj) to the nearest point of those edges, 0
inside; a piece of an edge that the zone lies on both sides of (an antimeridian cut, a ring's
side along a pole) is no edge of the zone. A point lies in a circle when its geodesic distance
from the centre is within the radius.
"""

import functools
import json
import math
import pathlib
import re
from dataclasses import dataclass, field

import numpy as np

from .. import files
from ..errors import CommandError
from . import geo
from ..values import is_number, reject_constant

PIECE_DEG = 0.25  # [deg]: the longest piece of an edge, in longitude or latitude
ITERATIONS = 12  # of regula falsi: the nearest point of a piece to well within 1 mm
# The sphere that picks the pieces near a point (with the geodetic latitude) measures any path
# within the ratio of the ellipsoid's largest to its least radius of curvature, 1.0101, of its
# length on the ellipsoid; and 6 m besides for the arc cosine's rounding.
SPHERE_SLACK, ROUNDING_RAD = 0.02, 1e-6
NUMBER = r"[-+]?(?:\d+(?:\.\d*)?|\.\d+)"
_CIRCLE = re.compile(rf"\s*({NUMBER})\s*,\s*({NUMBER})\s*,\s*({NUMBER})\s*([^\s\d.,]*)\s*")
CIRCLE_FORM = '"LAT,LON,RADIUS km" (or m)'
OBJECT_KEYS = ("geojson", "centre", "center", "radius[km]", "name")


class ZoneError(CommandError, ValueError):
    """A zone that cannot be read; the message names it and says why."""


@functools.lru_cache(maxsize=1)
def _geod():
    from pyproj import Geod
    return Geod(ellps="WGS84")


def _geodesic_m(lat1, lon1, lat2, lon2):
    """Geodesic distances [m] on WGS84 between points (deg, arrays)."""
    return _geod().inv(*np.broadcast_arrays(np.asarray(lon1, float), np.asarray(lat1, float),
                                            np.asarray(lon2, float), np.asarray(lat2, float)))[2]


def _covers(shape, lat, lon):
    """Whether a point lies in a polygon of longitude and latitude, its longitude taken modulo
    360 (a polygon's longitudes lie from -180 to 360 deg)."""
    from shapely.geometry import Point
    x = (lon + 180.0) % 360.0 - 180.0
    return shape.covers(Point(x, lat)) or shape.covers(Point(x + 360.0, lat))


@dataclass
class Zone:
    """A polygon (`shape`, shapely, in longitude and latitude) or a circle (`centre` (lat, lon)
    [deg] and `radius_km`)."""

    name: str
    shape: object = None
    centre: tuple = None
    radius_km: float = None
    _edges: tuple = field(default=None, init=False, repr=False, compare=False)

    def contains(self, lat, lon):
        """Whether the point (deg) lies in the zone (False for NaN)."""
        if not (math.isfinite(lat) and math.isfinite(lon)):
            return False
        if self.shape is None:
            return self._from_centre_km(lat, lon) <= self.radius_km
        return _covers(self.shape, lat, lon)

    def distances_km(self, lat, lon):
        """Distances [km] of points (deg, arrays) from the zone, 0 inside (NaN for NaN)."""
        lat, lon = np.asarray(lat, float), np.asarray(lon, float)
        result = np.full(lat.shape, math.nan)
        known = np.isfinite(lat) & np.isfinite(lon)
        if self.shape is None:
            result[known] = np.maximum(0.0, self._from_centre_km(lat[known], lon[known])
                                       - self.radius_km)
            return result
        inside = np.array([self.contains(a, b) for a, b in zip(lat, lon)], dtype=bool)
        result[inside] = 0.0
        away = known & ~inside
        result[away] = self._to_edge_km(lat[away], lon[away])
        return result

    def distance_km(self, lat, lon):
        """Distance from the zone [km], 0 inside (NaN for NaN)."""
        return float(self.distances_km([lat], [lon])[0])

    def signed_distance_km(self, lat, lon):
        """Distance from the zone's edge [km]: positive outside, negative inside (by how far
        the point lies within it), as a targeting limit needs a margin on both sides."""
        if not (math.isfinite(lat) and math.isfinite(lon)):
            return math.nan
        if self.shape is None:
            return float(self._from_centre_km(lat, lon) - self.radius_km)
        edge = float(self._to_edge_km(np.array([lat]), np.array([lon]))[0])
        return -edge if self.contains(lat, lon) else edge

    def outline(self):
        """[(longitudes, latitudes)] [deg] of the zone's outer edges: each polygon's exterior
        ring, its edges cut into pieces of PIECE_DEG (straight in any map), or a circle by
        the direct geodesic problem every degree of azimuth."""
        if self.shape is None:
            lon, lat, _ = _geod().fwd(np.full(361, self.centre[1]), np.full(361, self.centre[0]),
                                      np.arange(361.0), np.full(361, self.radius_km * 1000.0))
            return [(lon, lat)]
        rings = []
        for polygon in getattr(self.shape, "geoms", [self.shape]):
            xy = np.asarray(polygon.exterior.coords)[:, :2]
            points = np.concatenate([_cut(a, b)[:-1] for a, b in zip(xy[:-1], xy[1:])]
                                    + [xy[-1:]])
            rings.append((points[:, 0], points[:, 1]))
        return rings

    def describe(self):
        if self.shape is None:
            return (f"{self.name}: circle of {self.radius_km:g} km around "
                    f"{self.centre[0]:g} deg, {self.centre[1]:g} deg")
        return f"{self.name}: polygon"

    def _from_centre_km(self, lat, lon):
        return _geodesic_m(self.centre[0], self.centre[1], lat, lon) / 1000.0

    def _pieces(self):
        """The pieces of the zone's edges: (start, end) [deg] (longitude, latitude), their
        unit vectors on the sphere and an upper bound of their lengths on it [rad]."""
        if self._edges is None:
            start, end = _edge_pieces(self.shape)
            phi = np.radians(np.concatenate([start[:, 1:], end[:, 1:]], axis=1))
            nearest_equator = np.where(phi[:, 0] * phi[:, 1] <= 0, 0.0, np.abs(phi).min(axis=1))
            length = np.hypot(phi[:, 1] - phi[:, 0],
                              np.cos(nearest_equator) * np.radians(end[:, 0] - start[:, 0]))
            self._edges = (start, end, _unit(start[:, 1], start[:, 0]),
                           _unit(end[:, 1], end[:, 0]), length)
        return self._edges

    def _to_edge_km(self, lat, lon):
        """Geodesic distances [km] of points (deg, arrays) from the nearest point of the
        zone's edges. The pieces whose lower bound on the sphere (half the sum of the angles to
        their ends, less half their length) exceeds the nearest end's angle are passed over."""
        start, end, start_xyz, end_xyz, length = self._pieces()
        if not len(start):  # the whole Earth
            return np.full(len(lat), math.inf)
        query = _unit(lat, lon)
        result = np.empty(len(lat))
        step = max(1, 1_000_000 // len(start))  # points at a time, to bound the memory
        for first in range(0, len(lat), step):
            rows = slice(first, first + step)
            to_start = np.arccos(np.clip(query[rows] @ start_xyz.T, -1.0, 1.0))
            to_end = np.arccos(np.clip(query[rows] @ end_xyz.T, -1.0, 1.0))
            nearest_end = np.minimum(to_start.min(axis=1), to_end.min(axis=1))
            lower = (to_start + to_end - length) / 2
            point, piece = np.nonzero(
                lower <= nearest_end[:, None] * (1.0 + SPHERE_SLACK) + ROUNDING_RAD)
            point_lat, point_lon = lat[rows][point], lon[rows][point]
            found = np.full(len(query[rows]), np.inf)
            np.minimum.at(found, point, _nearest_on_pieces(point_lat, point_lon, start[piece],
                                                           end[piece]))
            result[rows] = found
        return result / 1000.0


def _unit(lat, lon):
    """Unit vectors of points (deg, arrays) on the sphere."""
    lat, lon = np.radians(lat), np.radians(lon)
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1)


def _cut(a, b):
    """The points from a to b (longitude, latitude) [deg] that cut the straight edge between
    them into pieces of at most PIECE_DEG in either coordinate, both ends included."""
    count = max(1, math.ceil(np.max(np.abs(b - a)) / PIECE_DEG))
    return a + np.linspace(0.0, 1.0, count + 1)[:, None] * (b - a)


def _edge_pieces(shape):
    """(start, end) [deg] (longitude, latitude) of the pieces of a polygon's rings that are
    edges of the zone: not a piece along a pole, nor one along a meridian of a multiple of 180
    deg that the zone lies on both sides of (an antimeridian cut)."""
    starts, ends = [], []
    for polygon in getattr(shape, "geoms", [shape]):
        for ring in [polygon.exterior, *polygon.interiors]:
            xy = np.asarray(ring.coords)[:, :2]
            for a, b in zip(xy[:-1], xy[1:]):
                if (a == b).all():
                    continue
                points = _cut(a, b)
                starts.append(points[:-1])
                ends.append(points[1:])
    start, end = np.concatenate(starts), np.concatenate(ends)
    at_pole = (np.abs(start[:, 1]) == 90.0) & (start[:, 1] == end[:, 1])
    keep = ~at_pole
    for k in np.flatnonzero((start[:, 0] == end[:, 0]) & (start[:, 0] % 180.0 == 0.0)):
        middle_lat = (start[k, 1] + end[k, 1]) / 2
        keep[k] &= not all(_covers(shape, middle_lat, start[k, 0] + side)
                           for side in (-1e-7, 1e-7))
    return start[keep], end[keep]


def _nearest_on_pieces(lat, lon, start, end):
    """Geodesic distances [m] of points (deg) from the nearest point of their pieces (straight
    in longitude and latitude from start to end). Half the distance's square has the slope
    s cos(heading - course) |dP/dt| along a piece (the first variation of a geodesic's length:
    its heading at the piece's point P, away from the point, against the piece's course there,
    in WGS84's radii of curvature); where it changes sign within the piece, its zero is found by
    regula falsi (Illinois), else the nearer end is the nearest point."""
    step = end - start

    def at(t):
        point = start + t[:, None] * step
        _, back, distance = _geod().inv(lon, lat, point[:, 0], point[:, 1])
        heading = np.radians(back) + math.pi
        phi = np.radians(point[:, 1])
        w = 1.0 - geo.WGS84_E2 * np.sin(phi) ** 2
        north = geo.WGS84_A * (1.0 - geo.WGS84_E2) / w ** 1.5 * np.radians(step[:, 1])
        east = geo.WGS84_A / np.sqrt(w) * np.cos(phi) * np.radians(step[:, 0])
        return distance, distance * (east * np.sin(heading) + north * np.cos(heading))
    low, high = np.zeros(len(lat)), np.ones(len(lat))
    (at_low, slope_low), (at_high, slope_high) = at(low), at(high)
    nearest = np.minimum(at_low, at_high)
    within = (slope_low < 0.0) & (slope_high > 0.0)
    t = np.full(len(lat), 0.5)
    for _ in range(ITERATIONS if within.any() else 0):
        last, t = t, np.where(within, (low * slope_high - high * slope_low)
                              / np.where(within, slope_high - slope_low, 1.0), 0.5)
        if (np.abs(t - last) <= 1e-12).all():
            break
        distance, slope = at(t)
        nearest = np.where(within, np.minimum(nearest, distance), nearest)
        rising = slope > 0.0  # the zero lies between low and t
        low, high = np.where(rising, low, t), np.where(rising, t, high)
        # Illinois: the end that stays has its slope halved, so that it moves in its turn.
        slope_low, slope_high = (np.where(rising, slope_low / 2.0, slope),
                                 np.where(rising, slope, slope_high / 2.0))
    return nearest


def circle(lat, lon, radius_km, name=None):
    if not (-90 <= lat <= 90 and -180 <= lon <= 360 and 0 < radius_km < math.inf):
        raise ZoneError(f"circle {lat}, {lon}, {radius_km} km: the centre must be a latitude "
                        f"(-90 to 90) and a longitude (-180 to 180, or 0 to 360) in degrees and "
                        f"the radius above 0")
    return Zone(name or f"circle {lat:.8g},{lon:.8g},{radius_km:.8g} km", centre=(lat, lon),
                radius_km=radius_km)


def _shown(value):
    """A value as a message quotes it: its JSON, cut short."""
    text = json.dumps(value, ensure_ascii=True)
    return text if len(text) <= 60 else text[:57] + "..."


def _name(value, where):
    """A zone's own name, checked: tables, figures and requirements show it."""
    if (not isinstance(value, str) or not value.strip()
            or any(ord(c) < 32 or 127 <= ord(c) < 160 for c in value)):
        raise ZoneError(f"{where}: a zone's name must be a text without control characters, "
                        f"not {_shown(value)}")
    return value


def _ring(positions, where):
    """[(longitude, latitude, where)] of a GeoJSON linear ring (a third, height, element of
    a position is allowed and not used)."""
    if not isinstance(positions, list):
        raise ZoneError(f"{where}: a ring must be a list of positions, not {_shown(positions)}")
    points = []
    for k, position in enumerate(positions):
        if not (isinstance(position, list) and len(position) >= 2
                and all(is_number(v) for v in position)):
            raise ZoneError(f"{where}[{k}]: a position is [LON, LAT] (or [LON, LAT, HEIGHT]), "
                            f"numbers in degrees, not {_shown(position)}")
        points.append((float(position[0]), float(position[1]), f"{where}[{k}]"))
    if len({p[:2] for p in points}) < 3:
        raise ZoneError(f"{where}: a ring needs at least three different positions")
    if points[0][:2] != points[-1][:2]:
        raise ZoneError(f"{where}: the ring is not closed: its last position must repeat its "
                        f"first, {list(points[0][:2])} (a file cut short, or a position left out?)")
    return points


def _polygon(coordinates, where):
    """The shapely Polygon of a GeoJSON Polygon's coordinates, every position checked."""
    from shapely.geometry import Polygon
    if not isinstance(coordinates, list) or not coordinates:
        raise ZoneError(f"{where}: a polygon's coordinates must be a list of rings, the outer "
                        f"one first")
    rings = [_ring(ring, f"{where}[{k}]") for k, ring in enumerate(coordinates)]
    points = [p for ring in rings for p in ring]
    _, lat, place = next(((x, y, w) for x, y, w in points if abs(y) > 90), (0, 0, None))
    if place is not None:
        swapped = all(abs(x) <= 90 for x, _, _ in points)
        raise ZoneError(f"{place}: latitude {lat:g} lies outside -90 to 90 deg" + (
            "; GeoJSON writes longitude first, [LON, LAT]: are the two swapped?"
            if swapped else ""))
    lon, place = next(((x, w) for x, _, w in points if not -180 <= x <= 360), (0, None))
    if place is not None:
        raise ZoneError(f"{place}: longitude {lon:g} lies outside -180 to 180 deg (or 0 to 360)")
    if max(x for x, _, _ in points) - min(x for x, _, _ in points) > 360:
        raise ZoneError(f"{where}: the longitudes span more than 360 deg: write them from -180 "
                        f"to 180 deg, or from 0 to 360")
    polygon = Polygon([p[:2] for p in rings[0]], [[p[:2] for p in ring] for ring in rings[1:]])
    if not polygon.is_valid:
        raise ZoneError(f"{where}: the polygon crosses itself (or a hole lies outside it)")
    return polygon


def _geojson(doc, where):
    """(the shapely geometry, its own name or None) of a GeoJSON zone document."""
    from shapely.geometry import MultiPolygon
    from shapely.ops import unary_union
    kind = doc.get("type") if isinstance(doc, dict) else None
    if kind == "FeatureCollection":
        features = doc.get("features")
        if not isinstance(features, list) or not features:
            raise ZoneError(f"{where}: a FeatureCollection without features")
        parts = [_geojson(f, f"{where} > features[{k}]") for k, f in enumerate(features)]
        names = {name for _, name in parts if name is not None}
        name = (_name(doc["name"], f"{where} > name") if "name" in doc else
                names.pop() if len(names) == 1 else None)
        return unary_union([shape for shape, _ in parts]), name
    if kind == "Feature":
        properties = doc.get("properties") or {}
        if not isinstance(properties, dict):
            raise ZoneError(f"{where} > properties: must be an object or null")
        name = (_name(properties["name"], f"{where} > properties > name")
                if "name" in properties else None)
        return _geojson(doc.get("geometry"), f"{where} > geometry")[0], name
    coordinates = doc.get("coordinates") if isinstance(doc, dict) else None
    if kind == "Polygon":
        return _polygon(coordinates, f"{where} > coordinates"), None
    if kind == "MultiPolygon":
        if not isinstance(coordinates, list) or not coordinates:
            raise ZoneError(f"{where} > coordinates: a MultiPolygon's coordinates must be a "
                            f"list of polygons")
        multi = MultiPolygon([_polygon(c, f"{where} > coordinates[{k}]")
                              for k, c in enumerate(coordinates)])
        if not multi.is_valid:
            raise ZoneError(f"{where}: the MultiPolygon's polygons overlap")
        return multi, None
    raise ZoneError(f"{where}: a zone must be a GeoJSON Polygon, MultiPolygon, Feature or "
                    f"FeatureCollection, not {kind!r}")


def read_zone_file(path, shown):
    """The JSON document of a zone file (`shown`: its name as given)."""
    try:
        return json.loads(files.read_text(path), parse_constant=reject_constant)
    except OSError as error:
        raise ZoneError(f"zone file {shown}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise ZoneError(f"zone file {shown}: not a text in UTF-8") from None
    except ValueError as error:
        raise ZoneError(f"zone file {shown}: not JSON ({error})") from None


def _zone_file(path, shown):
    shape, name = _geojson(read_zone_file(path, shown), f"zone file {shown}")
    return Zone(name or pathlib.Path(shown).name, shape=shape)


def _zone_object(spec, base):
    """A zone of a campaign or problem file's object."""
    where = f"zone {_shown(spec)}"
    unknown = [key for key in spec if key not in OBJECT_KEYS]
    if unknown:
        raise ZoneError(f"{where}: unknown key {unknown[0]!r} (known: "
                        f"{', '.join(OBJECT_KEYS)})")
    name = _name(spec["name"], f"{where}: \"name\"") if "name" in spec else None
    if "geojson" in spec:
        file = spec["geojson"]
        if not isinstance(file, str) or not file or set(spec) - {"geojson", "name"}:
            raise ZoneError(f"{where}: \"geojson\" names a file, and only \"name\" goes with it")
        zone = _zone_file(base / file, file)
        zone.name = name or zone.name
        return zone
    if "centre" in spec and "center" in spec:
        raise ZoneError(f"{where}: give \"centre\" or \"center\", not both")
    centre, radius = spec.get("centre", spec.get("center")), spec.get("radius[km]")
    if centre is None or radius is None:
        raise ZoneError(f"{where}: give \"geojson\": FILE, or \"centre\": [LAT, LON] in "
                        f"degrees and \"radius[km]\": R")
    if not (isinstance(centre, list) and len(centre) == 2 and all(map(is_number, centre))):
        raise ZoneError(f"{where}: \"centre\" must be [LAT, LON], two numbers in degrees, not "
                        f"{_shown(centre)}")
    if not is_number(radius):
        raise ZoneError(f"{where}: \"radius[km]\" must be a number of kilometres, not "
                        f"{_shown(radius)}")
    return circle(float(centre[0]), float(centre[1]), float(radius), name)


def load_zone(spec, base=None):
    """A zone from a GeoJSON file name (relative to `base`), a circle text "LAT,LON,RADIUS km"
    (or "... m"), or an object {"geojson": file} or {"centre": [lat, lon], "radius[km]": r}
    (with an optional "name"), as campaign and problem files give it. A GeoJSON zone is named
    by its Feature's "name" property (a FeatureCollection's "name", or the one name its
    features share), else by its file name."""
    base = pathlib.Path(base or ".")
    if isinstance(spec, dict):
        return _zone_object(spec, base)
    if not isinstance(spec, str) or not spec:
        raise ZoneError(f"zone {_shown(spec)}: give a GeoJSON file, a circle {CIRCLE_FORM}, or "
                        f"an object with \"geojson\" or \"centre\" and \"radius[km]\"")
    match = _CIRCLE.fullmatch(spec)
    if match:
        if match[4] not in ("km", "m"):
            raise ZoneError(f"zone {spec!r}: " + (
                "the radius needs its unit" if not match[4] else f"unknown unit {match[4]!r}")
                + f": give {CIRCLE_FORM}")
        radius = float(match[3]) / (1000.0 if match[4] == "m" else 1.0)
        return circle(float(match[1]), float(match[2]), radius)
    if "," in spec and not (base / spec).exists():
        raise ZoneError(f"zone {spec!r}: neither a file nor a circle {CIRCLE_FORM} (degrees, "
                        f"and a radius above 0)")
    return _zone_file(base / spec, spec)


def distinct(zones):
    """The zones, once each name is known to be used once: requirements, tables and figures
    tell zones apart by their names."""
    zones, names = list(zones), set()
    for zone in zones:
        if zone.name in names:
            raise ZoneError(f"two zones are named {zone.name!r}: give a zone once, or each "
                            f"its own name (an object's \"name\", a GeoJSON Feature's \"name\" "
                            f"property)")
        names.add(zone.name)
    return zones


def _edge(trace, zone, k, entering):
    """[time s, lat, lon] where the straight path (in latitude and longitude, with time, the
    short way across the antimeridian) between rows k - 1 and k crosses the zone's edge, by
    bisection."""
    t, lat, lon = trace.time_s, trace.latitude_deg, trace.longitude_deg
    dlon = (lon[k] - lon[k - 1] + 180.0) % 360.0 - 180.0

    def at(f):
        return (t[k - 1] + f * (t[k] - t[k - 1]), lat[k - 1] + f * (lat[k] - lat[k - 1]),
                (lon[k - 1] + f * dlon + 180.0) % 360.0 - 180.0)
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
    distances = zone.distances_km(trace.latitude_deg, trace.longitude_deg)
    closest = int(np.nanargmin(distances)) if np.isfinite(distances).any() else None
    return {"zone": zone.name, "entries": entries, "exits": exits,
            "closest_approach_km": None if closest is None else float(distances[closest]),
            "closest_time_s": None if closest is None else float(trace.time_s[closest])}
