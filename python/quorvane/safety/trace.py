"""The IIP trace of a flight: the vacuum impact point (quorvane._core.vacuum_impacts) of each of
its powered rows under the gravity its run flies, and where that trace crosses the coast of the
Natural Earth land shapes the ground-track map draws."""

import functools
from dataclasses import dataclass, field

import numpy as np

from .._program import COLUMNS
from ..values import DEFAULT_GRAVITY_MODEL

GROUND_MARGIN = 0.001  # [m]: the ground is the launch altitude, or sea level if lower, less 1 mm
POWERED = "is_powered(1=powered 0=free)"
POSITION = [COLUMNS.index(c) for c in ("pos_ECI_X(m)", "pos_ECI_Y(m)", "pos_ECI_Z(m)")]
VELOCITY = [COLUMNS.index(c) for c in ("vel_ECI_X(m/s)", "vel_ECI_Y(m/s)", "vel_ECI_Z(m/s)")]


@dataclass
class IipTrace:
    """The IIP of each row of one powered flight; NaN where the vacuum path does not come down
    within one revolution. `land_crossings` lists (time [s], latitude [deg], longitude [deg],
    "enters land" or "leaves land")."""

    flight: str
    time_s: np.ndarray
    latitude_deg: np.ndarray
    longitude_deg: np.ndarray
    fall_time_s: np.ndarray
    impact_speed_m_s: np.ndarray
    land_crossings: list = field(default_factory=list)


def ground_altitude(launch_altitude_m):
    """The run's ground [m] for a launch at that altitude."""
    return min(0.0, float(launch_altitude_m)) - GROUND_MARGIN


def _columns(source):
    """A function column name -> array of a flight (of quorvane.fly, or read from its file), of
    a rows x 58 array, or of a dict of columns."""
    if isinstance(source, np.ndarray):
        if source.ndim != 2 or source.shape[1] != len(COLUMNS):
            raise ValueError(f"rows must be an array of rows x {len(COLUMNS)} trajectory columns")
        return lambda name: source[:, COLUMNS.index(name)]
    return lambda name: np.asarray(source[name], dtype=float)


def trace_of(name, source, ground_altitude_m, land=True, gravity_model=DEFAULT_GRAVITY_MODEL):
    """The IIP trace of the powered rows of one flight's columns (see _columns) under a gravity
    model (a text of the key "gravity model(str)"), or None when it has none."""
    from .. import _core
    column = _columns(source)
    powered = column(POWERED) != 0
    if not powered.any():
        return None
    time = column("time(s)")[powered]
    pos = np.column_stack([column(COLUMNS[i]) for i in POSITION])[powered]
    vel = np.column_stack([column(COLUMNS[i]) for i in VELOCITY])[powered]
    points = _core.vacuum_impacts(time, pos, vel, ground_altitude_m, gravity_model)
    trace = IipTrace(name, time, points[:, 0], points[:, 1], points[:, 3], points[:, 4])
    if land:
        trace.land_crossings = land_crossings(trace)
    return trace


def iip(source, launch_altitude_m=None, land=True, gravity_model=None):
    """IIP traces: of each powered flight of a run (a quorvane.fly Run, or a run read by
    quorvane.run.read_run), as a list, or of one flight's rows (a rows x 58 array or a dict of
    columns) as one IipTrace (None without powered rows). The ground is the launch altitude (or
    sea level if lower) less 1 mm: of the run's first flight, or `launch_altitude_m` (default 0
    for rows). The fall is under `gravity_model`, by default the run's (for rows the default
    model, "J2 along the vertical"). `land`: also find the crossings of the coast."""
    flights = getattr(source, "flights", None)
    if flights is None:
        return trace_of("rows", source, ground_altitude(launch_altitude_m or 0.0), land,
                        gravity_model or DEFAULT_GRAVITY_MODEL)
    gravity_model = gravity_model or getattr(source, "gravity_model", DEFAULT_GRAVITY_MODEL)
    if launch_altitude_m is None:
        first = flights[0]
        launch_altitude_m = (first.start["altitude_m"] if hasattr(first, "start")
                             else first["altitude(m)"][0])
    traces = []
    for flight in flights:
        name = getattr(flight, "name", None) or flight.label
        trace = trace_of(name, flight, ground_altitude(launch_altitude_m), land, gravity_model)
        if trace is not None:
            traces.append(trace)
    return traces


def drawn_traces(run):
    """The traces the plot and map commands draw: iip(run), or None where the compiled simulator
    is not built (a sanitizer build)."""
    try:
        from .. import _core  # noqa: F401
    except ImportError:
        return None
    return iip(run)


@functools.lru_cache(maxsize=1)
def land_shape():
    """The land of the map (quorvane.coast.land) as one prepared shapely geometry, or None when
    the shapes are not installed."""
    from shapely.geometry import Polygon
    from shapely.ops import unary_union
    from shapely.prepared import prep
    from ..earth.coast import land
    polygons = land()
    if polygons is None:
        return None
    shape = unary_union([Polygon(p).buffer(0) for p in polygons if len(p) >= 3])
    return shape, prep(shape)


def inside_flags(shape, prepared, lat, lon):
    """Whether each point lies in the shape; False where it has no point (NaN)."""
    from shapely.geometry import Point
    return np.array([bool(np.isfinite(y) and np.isfinite(x) and prepared.contains(Point(x, y)))
                     for y, x in zip(lat, lon)])


def crossings(trace, shape, prepared, entering, leaving):
    """(time, latitude, longitude, what) where the trace enters or leaves `shape`: between two
    rows that lie on either side, where the straight segment between them meets its boundary
    (at the inner row when the segment spans the date line)."""
    from shapely.geometry import LineString
    lat, lon, time = trace.latitude_deg, trace.longitude_deg, trace.time_s
    inside = inside_flags(shape, prepared, lat, lon)
    found = []
    for i in np.nonzero(inside[1:] != inside[:-1])[0]:
        j = i + 1
        if not (np.isfinite(lat[i]) and np.isfinite(lat[j])):
            continue  # no impact on one side: no crossing of the ground
        what = entering if inside[j] else leaving
        point = (float(time[j if inside[j] else i]), float(lat[j if inside[j] else i]),
                 float(lon[j if inside[j] else i]))
        if abs(lon[j] - lon[i]) <= 180:
            segment = LineString([(lon[i], lat[i]), (lon[j], lat[j])])
            meet = segment.intersection(shape.boundary)
            if not meet.is_empty:
                first = min(getattr(meet, "geoms", [meet]),
                            key=lambda g: segment.project(g.representative_point()))
                p = first.representative_point()
                f = segment.project(p) / segment.length if segment.length else 0.0
                point = (float(time[i] + f * (time[j] - time[i])), p.y, p.x)
        found.append(point + (what,))
    return found


def land_crossings(trace):
    """Where the trace crosses the coast; [] without the land shapes."""
    land = land_shape()
    if land is None:
        return []
    return crossings(trace, *land, "enters land", "leaves land")
