"""The run summary file: ./output/NAME_summary.json, written by every run of the simulator.

It states the run (version, parameter file, status, processing time, maxima), every flight in the
order flown (its trajectory file and row count, its start state, its events and its end: an
impact, airborne with its orbit, or an error) and the trajectory files the run wrote. The fields
are described in docs/summary.md. A summary is read whole and checked here, so that the tools
that use it can rely on every field they read; a field they do not know is left alone.
"""

import json
import pathlib

from . import files
from .trajectory import RunError
from .values import is_number, reject_constant

SUFFIX = "_summary.json"

STATE_FIELDS = ("time_s", "altitude_m", "latitude_deg", "longitude_deg", "downrange_m",
                "speed_inertial_m_s", "speed_ground_m_s", "mass_kg")
# Each event's fields beyond the state. An event of another name (of a later simulator) is
# checked for its state fields alone.
EVENT_FIELDS = {"burn start": (), "burnout": (), "separation": (), "jettison": (), "apogee": (),
                "max dynamic pressure": ("dynamic_pressure_Pa", "mach"),
                "max acceleration": ("acceleration_g",),
                "ascent max dynamic pressure": ("dynamic_pressure_Pa", "mach"),
                "ascent max acceleration": ("acceleration_g",),
                "parachute trigger": (), "parachute opening": ("descent_rate_m_s",),
                "parachute failure": ()}
# The events of a parachute, which name it in their field "parachute".
PARACHUTE_EVENTS = ("parachute trigger", "parachute opening", "parachute failure")
END_FIELDS = {"impact": ("flight_path_angle_deg",), "airborne": (), "error": ()}
ORBIT_FIELDS = ("semi_major_axis_km", "eccentricity", "inclination_deg", "raan_deg",
                "argument_of_perigee_deg", "true_anomaly_deg", "perigee_altitude_km",
                "apogee_altitude_km")
FLIGHT_KINDS = ("stage", "dumping product")


def find(run_dir, name=None):
    """The summary file of the run in RUN_DIR or its output directory, or None when there is
    none. Of several runs' summaries there (a solved problem's solved_summary.json beside the
    output/ of its flight, say), the one run that wrote trajectory rows is taken; otherwise a
    name must choose one."""
    run_dir = pathlib.Path(run_dir)
    if not run_dir.is_dir():
        raise RunError(f"{run_dir}: no such directory")
    directories = [d for d in (run_dir, run_dir / "output") if d.is_dir()]
    if name is not None:
        return next((d / f"{name}{SUFFIX}" for d in directories
                     if (d / f"{name}{SUFFIX}").is_file()), None)
    found = [p for d in directories for p in sorted(d.iterdir())
             if p.name.endswith(SUFFIX) and p.is_file()]
    if len(found) < 2:
        return found[0] if found else None
    flown = [p for p in found if _wrote_rows(p)]
    if len(flown) == 1:
        return flown[0]
    listed = flown or found
    where = listed[0].parent if len({p.parent for p in listed}) == 1 else run_dir
    names = ", ".join(run_name(p) for p in listed)
    rows = "" if flown else ", none of them with trajectory rows"
    raise RunError(f"{where}: summaries of several runs ({names}){rows}; choose one with "
                   f"--name")


def _wrote_rows(path):
    """Whether the summary at path is of a run that wrote trajectory rows (False for one that
    cannot be read)."""
    try:
        return any(f["trajectory_file"] and f["rows"] for f in load(path)["flights"])
    except RunError:
        return False


def run_name(path):
    """The run name of a summary file's name."""
    return pathlib.Path(path).name[:-len(SUFFIX)]


def working_directory(path):
    """The directory the summary's paths are relative to: the run's, whose output/ holds it."""
    return pathlib.Path(path).parent.parent


def read_text(path):
    try:
        return files.read_text(path, files.DATA_LIMIT)
    except (OSError, UnicodeDecodeError) as error:
        raise RunError(f"{path}: cannot read: {getattr(error, 'strerror', None) or error}") \
            from None


def load(path):
    """The checked content of a summary file, as parsed from its JSON."""
    try:
        doc = json.loads(read_text(path), parse_constant=reject_constant)
    except (ValueError, RecursionError) as error:
        raise RunError(f"{path}: not a run summary, invalid JSON: {error}") from None
    check(doc, str(path))
    return doc


def check(doc, where):
    """Raises a RunError naming the first field of a summary that is missing or of the wrong
    type."""
    field = _Fields(where)
    field.object(doc, "")
    field.of(doc, "", "status", lambda v: v in ("ok", "error"), '"ok" or "error"')
    field.of(doc, "", "error", lambda v: v is None or isinstance(v, str), "a string or null")
    for key in ("version", "parameter_file", "name"):
        field.of(doc, "", key, lambda v: isinstance(v, str), "a string")
    for key in ("processing_time_ms", "max_altitude_m", "max_downrange_m"):
        field.number(doc, "", key)
    field.of(doc, "", "files", lambda v: isinstance(v, list) and all(isinstance(f, str)
                                                                     for f in v),
             "a list of file names")
    field.of(doc, "", "flights", lambda v: isinstance(v, list), "a list")
    for k, flight in enumerate(doc["flights"]):
        at = f"flights[{k}]"
        field.object(flight, at)
        if doc["status"] == "error":
            _unknown_as_null(flight)
        field.of(flight, at, "name", lambda v: isinstance(v, str), "a string")
        field.of(flight, at, "kind", lambda v: v in FLIGHT_KINDS,
                 " or ".join(f'"{kind}"' for kind in FLIGHT_KINDS))
        for key in ("stage", "rows"):
            field.of(flight, at, key, _is_count, "a whole number")
        field.of(flight, at, "trajectory_file", lambda v: v is None or isinstance(v, str),
                 "a file name or null")
        field.state(flight, at, "start")
        field.of(flight, at, "events", lambda v: isinstance(v, list), "a list")
        for j, event in enumerate(flight["events"]):
            event_at = f"{at}.events[{j}]"
            field.object(event, event_at)
            field.of(event, event_at, "event", lambda v: isinstance(v, str), "an event name")
            field.state_fields(event, event_at, EVENT_FIELDS.get(event["event"], ()))
            if event["event"] in PARACHUTE_EVENTS:
                field.of(event, event_at, "parachute", lambda v: isinstance(v, str),
                         "a parachute's name")
        field.object(flight.get("end"), f"{at}.end")
        end = flight["end"]
        field.of(end, f"{at}.end", "kind", lambda v: v in END_FIELDS,
                 '"impact", "airborne" or "error"')
        field.state_fields(end, f"{at}.end", END_FIELDS[end["kind"]])
        if "descent_rate_m_s" in end:
            field.number(end, f"{at}.end", "descent_rate_m_s")
        if end["kind"] == "airborne":
            field.of(end, f"{at}.end", "orbit", lambda v: v is None or isinstance(v, dict),
                     "an object or null")
            if end["orbit"] is not None:
                for key in ORBIT_FIELDS:
                    field.number(end["orbit"], f"{at}.end.orbit", key)


def _unknown_as_null(flight):
    """A run that failed as a flight began states that flight's start as {} and its end as
    null: read as a start of unknown values and an end by the error."""
    if flight.get("start") in (None, {}):
        flight["start"] = dict.fromkeys(STATE_FIELDS)
    if "end" in flight and flight["end"] is None:
        flight["end"] = dict(dict.fromkeys(STATE_FIELDS), kind="error")


def events(flight, name):
    """A flight's events of one name, in time order."""
    return [e for e in flight["events"] if e["event"] == name]


def orbit(flight):
    """The orbit a flight ended on, or None."""
    end = flight["end"]
    return end.get("orbit") if end["kind"] == "airborne" else None


def orbit_size(orbit):
    """"267 x 299 km": the perigee and apogee altitudes of an orbit, rounded to km."""
    perigee, apogee = orbit["perigee_altitude_km"], orbit["apogee_altitude_km"]
    if perigee is None:
        return "perigee unknown"
    if apogee is None:
        return f"perigee {perigee:.0f} km, open orbit"
    return f"{perigee:.0f} x {apogee:.0f} km"


class _Fields:
    """Checks of fields, each error naming the file and the field's path."""

    def __init__(self, where):
        self.where = where

    def fail(self, at, what):
        raise RunError(f"{self.where}: not a run summary: {at or 'the file'} {what}")

    def object(self, value, at):
        if not isinstance(value, dict):
            self.fail(at, "must be an object")

    def of(self, obj, at, key, test, expected):
        path = f"{at}.{key}" if at else key
        if key not in obj:
            self.fail(path, "is missing")
        if not test(obj[key]):
            self.fail(path, f"must be {expected}")

    def number(self, obj, at, key):
        self.of(obj, at, key, lambda v: v is None or is_number(v), "a number or null")

    def state(self, obj, at, key):
        self.object(obj.get(key), f"{at}.{key}")
        self.state_fields(obj[key], f"{at}.{key}", ())

    def state_fields(self, obj, at, extra):
        for key in STATE_FIELDS + extra:
            self.number(obj, at, key)


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0

