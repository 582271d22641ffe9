"""Problem files: the base parameter file, the design variables, the goals and the limits.

Everything is checked here before anything flies, and every problem is reported with the problem
file and the key where it was found. The quantities of goals and limits are read from a run's
report (the summary, docs/summary.md) by `Quantity`.
"""

import json
import math
import pathlib
from dataclasses import dataclass

from .. import summary
from ..values import follow, is_number, keys_there, parse_json, stages_flown, with_default
from ..mc.geo import TangentPlane

PROBLEM_KEYS = {"description", "base", "variables", "goals", "limits"}
VARIABLE_KEYS = {"path", "name", "start", "lower", "upper", "step"}
MIN_RELATIVE_TOLERANCE = 1e-12
GOAL_KEYS = {"flight", "quantity", "name", "target", "tolerance", "from"}
LIMIT_KEYS = {"flight", "quantity", "name", "max", "min", "zone"}
DISTANCE = "distance_km"  # the quantity of a goal that brings an impact point near a point
# The quantity of a limit that keeps an impact point outside ("min": 0) or inside ("max": 0) a
# zone (quorvane.safety.zones): its distance from the zone's edge, negative inside.
ZONE_DISTANCE = "zone_distance_km"
STEP_OF_RANGE = 1e-3  # default finite-difference step of a variable, in parts of its range
# Quantities of a flight's report: part -> fields. An event's part is its name.
PARTS = {"start": summary.STATE_FIELDS,
         "end": summary.STATE_FIELDS + summary.END_FIELDS["impact"],
         "end.orbit": summary.ORBIT_FIELDS,
         **{event: summary.STATE_FIELDS + extra for event, extra in summary.EVENT_FIELDS.items()}}
POWERED_EVENTS = {"burn start", "burnout"}  # events of a stage's engine: no dumping product has one


class ProblemError(Exception):
    """A problem file that cannot be solved; the message names the file and the key."""


class Missing(Exception):
    """A quantity that a flown run does not give (an orbit of a flight that came down)."""


@dataclass(frozen=True)
class Variable:
    path: tuple  # key path in the parameter file
    name: str
    start: float
    lower: float
    upper: float
    step: float  # finite-difference step [unit of the variable]

    def scaled(self, value):
        """The value on the variable's range: 0 at the lower bound, 1 at the upper."""
        return (value - self.lower) / (self.upper - self.lower)

    def value(self, scaled):
        return self.lower + scaled * (self.upper - self.lower)


class Quantity:
    """A number of one flight of a run's report: `part.field` of its start, its end, its end's
    orbit or its last event of a name, or the distance of its impact point from a point."""

    def __init__(self, flight, text, point=None, zone=None):
        self.flight = flight
        self.text = text
        self.point = point  # (latitude, longitude) [deg] of a distance
        self.zone = zone  # the zone of a zone distance
        self.plane = TangentPlane(*point) if point is not None else None
        self.part, _, self.field = text.rpartition(".")

    def label(self):
        where = f" from ({self.point[0]:g}, {self.point[1]:g})" if self.point else ""
        if self.zone is not None:
            where = f" of {self.zone.name}"
        return f"{self.flight} {self.text}{where}"

    def sibling(self, field):
        """The quantity of another field of the same part of the same flight."""
        return Quantity(self.flight, f"{self.part}.{field}")

    def east_north(self, run):
        """(east, north) [km] of the flight's impact point from the point."""
        end = self._flight(run)["end"]
        if end["kind"] != "impact":
            raise Missing(f"{self.flight} does not come down (it ends {end['kind']})")
        return self.plane.east_north(end["latitude_deg"], end["longitude_deg"])

    def value(self, run):
        """The quantity of a run's summary; raises Missing when the run does not give it."""
        if self.text == DISTANCE:
            return math.hypot(*self.east_north(run))
        if self.text == ZONE_DISTANCE:
            end = self._flight(run)["end"]
            if end["kind"] != "impact":
                raise Missing(f"{self.flight} does not come down (it ends {end['kind']})")
            return self.zone.signed_distance_km(end["latitude_deg"], end["longitude_deg"])
        flight = self._flight(run)
        if self.part == "start":
            node = flight["start"]
        elif self.part == "end":
            node = flight["end"]
            if self.field not in node:
                raise Missing(f"{self.flight} has no end.{self.field} (it ends {node['kind']})")
        elif self.part == "end.orbit":
            node = summary.orbit(flight)
            if node is None:
                why = {"impact": "it comes down", "airborne": "its perigee lies below the ground"}
                raise Missing(f"{self.flight} ends on no orbit "
                              f"({why.get(flight['end']['kind'], 'it ends in an error')})")
        else:
            events = summary.events(flight, self.part)
            if not events:
                raise Missing(f"{self.flight} has no {self.part} event")
            node = events[-1]
        if node.get(self.field) is None:
            raise Missing(f"{self.flight} has no value of {self.text} (undefined)")
        return node[self.field]

    def _flight(self, run):
        for flight in run["flights"]:
            if flight["name"] == self.flight:
                return flight
        raise Missing(f"{self.flight} is not flown")


@dataclass(frozen=True)
class Goal:
    quantity: Quantity
    name: str
    target: float  # None for a distance, whose target is the point itself
    tolerance: float


@dataclass(frozen=True)
class Limit:
    quantity: Quantity
    name: str
    bound: float
    upper: bool  # a maximum (else a minimum)

    def margin(self, value):
        """How far a value lies inside the limit, in parts of the limit (negative outside)."""
        scale = abs(self.bound) if self.bound != 0 else 1.0
        return (self.bound - value if self.upper else value - self.bound) / scale


@dataclass
class Problem:
    path: pathlib.Path  # the problem file (or "<dict>")
    description: str
    base_path: pathlib.Path  # the base parameter file, absolute
    parameters: dict  # the base file's content
    variables: list
    goals: list
    limits: list

    @property
    def base_dir(self):
        """Where the vehicle's tables are read: the base file's directory."""
        return self.base_path.parent

    @property
    def name(self):
        return self.path.stem if self.path.suffix else "target"

    def parameters_at(self, values):
        """The parameter document with the variables at `values`."""
        document = json.loads(json.dumps(self.parameters))
        for variable, value in zip(self.variables, values):
            _put(document, variable.path, float(value))
        return document


def load(problem, workdir=None):
    """The checked problem of a problem file path, or of its parsed content (a dict) whose
    base file is relative to `workdir` (default: the working directory)."""
    if isinstance(problem, dict):
        path = pathlib.Path("<dict>")
        directory = pathlib.Path(workdir if workdir is not None else ".").resolve()
        doc = problem
    else:
        path = pathlib.Path(problem)
        directory = path.resolve().parent
        doc = _read_json(path, "problem file")
    where = _Where(path)
    _object(doc, where(None), "the problem")
    _keys(doc, PROBLEM_KEYS, {"base", "variables", "goals"}, where)

    description = doc.get("description", "")
    if not isinstance(description, str):
        raise ProblemError(where("description") + ": must be a string")
    if not isinstance(doc["base"], str) or not doc["base"]:
        raise ProblemError(where("base") + ": must be the path of the base parameter file")
    base_path = (directory / doc["base"]).resolve()
    if not base_path.is_file():
        raise ProblemError(where("base") + f": base parameter file {base_path} not found")
    parameters = _read_json(base_path, "base parameter file")
    _object(parameters, str(base_path), "the base parameter file")
    flights = _flights(parameters, base_path)

    variables = []
    for k, item in enumerate(_list(doc, "variables", where)):
        variable = _variable(item, parameters, where(f"variables[{k}]"))
        for other in variables:
            if other.path == variable.path or other.name == variable.name:
                raise ProblemError(where(f"variables[{k}]") + f": {variable.name} is already a "
                                   f"variable")
        variables.append(variable)
    goals = []
    for k, item in enumerate(_list(doc, "goals", where)):
        goal = _goal(item, flights, where(f"goals[{k}]"))
        if any(other.quantity.label() == goal.quantity.label() for other in goals):
            raise ProblemError(where(f"goals[{k}]") + f": {goal.quantity.label()} is already a "
                               f"goal")
        goals.append(goal)
    limits = [_limit(item, flights, where(f"limits[{k}]"), directory)
              for k, item in enumerate(_list(doc, "limits", where, required=False))]
    return Problem(path, description, base_path, parameters, variables, goals, limits)


class _Where:
    """Error locations: the problem file and a key in it."""

    def __init__(self, path):
        self.path = path

    def __call__(self, key):
        return f"{self.path}: {key}" if key else str(self.path)


def _read_json(path, what):
    try:
        text = pathlib.Path(path).read_text(encoding="utf-8")
    except OSError as error:
        raise ProblemError(f"{path}: cannot read the {what}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise ProblemError(f"{path}: the {what} is not UTF-8 text: {error}") from None
    try:
        return parse_json(text, f"{path}: the {what}")
    except (ValueError, RecursionError) as error:
        raise ProblemError(f"{path}: the {what} is not valid JSON: {error}") from None



def _object(value, where, what):
    if not isinstance(value, dict):
        raise ProblemError(f"{where}: {what} must be a JSON object")


def _keys(item, known, required, where):
    for key in item:
        if key not in known:
            raise ProblemError(where(key) + ": unknown key (known: " + ", ".join(sorted(known))
                               + ")")
    for key in sorted(required):
        if key not in item:
            raise ProblemError(where(key) + ": required key missing")


def _list(doc, key, where, required=True):
    items = doc.get(key, [])
    if not isinstance(items, list) or (required and not items):
        raise ProblemError(where(key) + f": must be a {'non-empty ' if required else ''}list")
    return items



def _number(value, where):
    if not is_number(value):
        raise ProblemError(f"{where}: must be a number")
    return float(value)


def _name(item, default, where):
    name = item.get("name", default)
    if not isinstance(name, str) or not name:
        raise ProblemError(f"{where}.name: must be a non-empty string")
    return name


def _path(path, parameters, where):
    """A key path that leads to a number of the parameter file, as a tuple."""
    if not (isinstance(path, list) and path
            and all(isinstance(p, str) or (isinstance(p, int) and not isinstance(p, bool))
                    for p in path)):
        raise ProblemError(f"{where}: must be a list of keys (strings) and array indices "
                           f"(integers)")
    node, failure = with_default(parameters, path)
    if failure is not None:
        depth, what = failure
        here = json.dumps(path[:depth + 1], ensure_ascii=False)
        problem = ("key not in the base parameter file" if what == "object" else
                   "key not in the base parameter file nor read with a default; the keys "
                   f"there: {keys_there(node, path[:depth])}" if what == "key" else
                   "no such array element in the base parameter file")
        raise ProblemError(f"{where}: {here}: {problem}")
    if not is_number(node):
        raise ProblemError(f"{where}: {json.dumps(path, ensure_ascii=False)}: the base parameter "
                           f"file holds {json.dumps(node)[:40]} here, not a number")
    return tuple(path)


def _put(document, path, value):
    follow(document, path[:-1])[0][path[-1]] = value


def _flights(parameters, base_path):
    """The flights the base file's vehicle flies, by name: a stage's with whether it has a
    "separation" and a "jettison" event, a dumping product's with None."""
    flights = {}
    for number, follows, dumps in stages_flown(parameters):
        flights[f"stage {number}"] = {"separation": follows, "jettison": dumps}
        if dumps:
            flights[f"stage {number} dumping product"] = None
    if not flights:
        raise ProblemError(f'{base_path}: "stage1": the base parameter file has no stage')
    return flights


def _variable(item, parameters, where):
    _object(item, where, "a variable")
    _keys(item, VARIABLE_KEYS, {"path", "lower", "upper"}, lambda key: f"{where}.{key}")
    path = _path(item["path"], parameters, f"{where}.path")
    name = _name(item, "/".join(str(p) for p in path), where)
    lower = _number(item["lower"], f"{where}.lower")
    upper = _number(item["upper"], f"{where}.upper")
    if not lower < upper:
        raise ProblemError(f"{where}: lower must be below upper")
    start = _number(item.get("start", follow(parameters, path)[0]), f"{where}.start")
    if not lower <= start <= upper:
        raise ProblemError(f"{where}: the start {start:g} lies outside the bounds "
                           f"[{lower:g}, {upper:g}]"
                           + ("" if "start" in item else " (the start is the base file's value)"))
    step = _number(item.get("step", STEP_OF_RANGE * (upper - lower)), f"{where}.step")
    if not 0 < step <= (upper - lower) / 2:
        raise ProblemError(f"{where}.step: must be above 0 and at most half the range")
    return Variable(path, name, start, lower, upper, step)


def _quantity(item, flights, where, point_allowed, directory=None):
    """The flight and quantity of a goal or a limit, checked against what the report of the
    base file's vehicle can give; a zone file is read relative to `directory`."""
    flight = item["flight"]
    if not isinstance(flight, str) or flight not in flights:
        raise ProblemError(f"{where}.flight: {json.dumps(flight)} is not a flight of the vehicle "
                           f"(it flies " + ", ".join(flights) + ")")
    text = item["quantity"]
    if not isinstance(text, str):
        raise ProblemError(f"{where}.quantity: must be a string such as "
                           f'"end.orbit.perigee_altitude_km"')
    if text == DISTANCE:
        if not point_allowed:
            raise ProblemError(f"{where}.quantity: {DISTANCE} is a goal, not a limit")
        point = item.get("from")
        if not (isinstance(point, list) and len(point) == 2 and all(map(is_number, point))
                and -90 <= point[0] <= 90):
            raise ProblemError(f"{where}.from: a {DISTANCE} goal needs the point as "
                               f"[latitude, longitude] in degrees")
        return Quantity(flight, text, (float(point[0]), float(point[1])))
    if text == ZONE_DISTANCE:
        from ..safety.zones import ZoneError, load_zone
        if point_allowed:
            raise ProblemError(f"{where}.quantity: {ZONE_DISTANCE} is a limit, not a goal")
        if "zone" not in item:
            raise ProblemError(f"{where}.zone: a {ZONE_DISTANCE} limit needs its zone (a "
                               f"GeoJSON file, or {{\"centre\": [LAT, LON], \"radius[km]\": R}})")
        try:
            zone = load_zone(item["zone"], directory)
        except ZoneError as error:
            raise ProblemError(f"{where}.zone: {error}") from None
        return Quantity(flight, text, zone=zone)
    if "zone" in item:
        raise ProblemError(f"{where}.zone: only a {ZONE_DISTANCE} limit has a zone")
    if "from" in item:
        raise ProblemError(f"{where}.from: only a {DISTANCE} goal has a point")
    part, _, field = text.rpartition(".")
    if part not in PARTS:
        raise ProblemError(f"{where}.quantity: {json.dumps(text)}: the report has no "
                           f"{json.dumps(part)} (it has " + ", ".join(PARTS) + f", {DISTANCE})")
    if field not in PARTS[part]:
        raise ProblemError(f"{where}.quantity: {json.dumps(text)}: {part} has no field "
                           f"{json.dumps(field)} (it has " + ", ".join(PARTS[part]) + ")")
    events = flights[flight]
    if events is None and (part in POWERED_EVENTS or part in ("separation", "jettison")):
        raise ProblemError(f"{where}.quantity: {json.dumps(text)}: {flight} has no {part} event "
                           f"(a dumping product has no engine and no stages)")
    if events is not None and part in events and not events[part]:
        raise ProblemError(f"{where}.quantity: {json.dumps(text)}: {flight} has no {part} event "
                           f"in the base parameter file")
    return Quantity(flight, text)


def _goal(item, flights, where):
    _object(item, where, "a goal")
    distance = item.get("quantity") == DISTANCE
    required = {"flight", "quantity", "tolerance"} | (set() if distance else {"target"})
    _keys(item, GOAL_KEYS - ({"target"} if distance else set()), required,
          lambda key: f"{where}.{key}")
    quantity = _quantity(item, flights, where, point_allowed=True)
    tolerance = _number(item["tolerance"], f"{where}.tolerance")
    if tolerance <= 0:
        raise ProblemError(f"{where}.tolerance: must be above 0")
    target = None if distance else _number(item["target"], f"{where}.target")
    # Errors are steered in tolerances: a tolerance below doubles' resolution of the target
    # cannot be met, and errors in it overflow the solver's sums of squares.
    smallest = MIN_RELATIVE_TOLERANCE * max(abs(target or 0.0), 1.0)
    if tolerance < smallest:
        raise ProblemError(f"{where}.tolerance: {tolerance:g} is below what a flight can be "
                           f"steered to ({smallest:g}, {MIN_RELATIVE_TOLERANCE:g} of the target "
                           f"or of 1)")
    return Goal(quantity, _name(item, quantity.label(), where), target, tolerance)


def _limit(item, flights, where, directory=None):
    _object(item, where, "a limit")
    _keys(item, LIMIT_KEYS, {"flight", "quantity"}, lambda key: f"{where}.{key}")
    if ("max" in item) == ("min" in item):
        raise ProblemError(f"{where}: a limit has either max or min (two limits for both)")
    quantity = _quantity(item, flights, where, point_allowed=False, directory=directory)
    key = "max" if "max" in item else "min"
    return Limit(quantity, _name(item, quantity.label(), where),
                 _number(item[key], f"{where}.{key}"), key == "max")
