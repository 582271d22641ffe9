"""Problem files: the base parameter file, the design variables, the goals and the limits, and
for an optimisation its objective.

Everything is checked here before anything flies, and every problem is reported with the problem
file and the key where it was found. The quantities of goals and limits are read from a run's
report (the summary, docs/summary.md) by `Quantity`.
"""

import json
import math
import pathlib
from dataclasses import dataclass

import numpy as np

from .. import files, summary
from ..tables import TableFileError, read_table
from ..values import (follow, is_number, keys_there, parse_json, stages_flown, table_file_keys,
                      with_default)
from ..earth.geo import TangentPlane

PROBLEM_KEYS = {"description", "base", "variables", "goals", "limits", "objective", "method"}
VARIABLE_KEYS = {"path", "paths", "link", "table", "column", "row", "whole", "name", "start",
                 "lower", "upper", "step"}
MIN_RELATIVE_TOLERANCE = 1e-12
GOAL_KEYS = {"flight", "quantity", "name", "target", "tolerance", "from"}
LIMIT_KEYS = {"flight", "quantity", "name", "max", "min", "from", "zone"}
LIMIT_SLACK = 1e-6  # a limit counts as met to this part of its value
OBJECTIVE_KEYS = {"flight", "quantity", "variable", "sense", "name"}
METHODS = ("SLSQP", "trust-constr")  # scipy.optimize.minimize's, for an optimisation
LINKS = {"add": 0.0, "scale": 1.0}  # how a linked variable moves its keys, and its neutral start
DISTANCE = "distance_km"  # the quantity of a goal that brings an impact point near a point
# The quantity of a limit that keeps an impact point outside ("min": 0) or inside ("max": 0) a
# zone (quorvane.earth.zones): its distance from the zone's edge, negative inside.
ZONE_DISTANCE = "zone_distance_km"
# The least distance of a powered flight's IIP trace from a zone's edge: a trace clear of a zone.
TRACE_ZONE_DISTANCE = "iip_zone_distance_km"
ZONE_QUANTITIES = (ZONE_DISTANCE, TRACE_ZONE_DISTANCE)
STEP_OF_RANGE = 1e-3  # default finite-difference step of a variable, in parts of its range
# Quantities of a flight's report: part -> fields. An event's part is its name.
PARTS = {"start": summary.STATE_FIELDS,
         "end": summary.STATE_FIELDS + summary.END_FIELDS["impact"],
         "end.orbit": summary.ORBIT_FIELDS,
         **{event: summary.STATE_FIELDS + extra for event, extra in summary.EVENT_FIELDS.items()}}
POWERED_EVENTS = {"burn start", "burnout"}  # events of a stage's engine: no dumping product has one
# The parts of a flight's report that are known when its ascent is over and its engine burns no
# more: a flight read for these alone need not be flown further.
ASCENT_PARTS = {"start", "separation", "jettison", "ascent max dynamic pressure",
                "ascent max acceleration"} | POWERED_EVENTS


class ProblemError(Exception):
    """A problem file that cannot be solved; the message names the file and the key."""


class Missing(Exception):
    """A quantity that a flown run does not give (an orbit of a flight that came down)."""


@dataclass(frozen=True)
class Variable:
    """A design variable: one key of the parameter file (`path`); or several keys moved by one
    value (`paths` with `link` "add": each key is its base value plus the variable, "scale":
    times it); or a table's column (`table`, `column`): its value at one `row` (a knot of a
    profile: the rows between two knots of a column follow the straight line between them, in
    the table's first column) or the whole column (`whole` "scale" or "offset")."""

    path: tuple  # key path in the parameter file (None for another kind)
    name: str
    start: float
    lower: float
    upper: float
    step: float  # finite-difference step [unit of the variable]
    paths: tuple = ()  # the key paths of a linked variable
    link: str = None
    table: str = None  # table file name, as the parameter file names it
    column: str = None
    row: int = None  # data row from 0, of a knot
    whole: str = None
    step_given: bool = False  # the problem file's own step (else an optimisation measures one)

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
        if self.text == TRACE_ZONE_DISTANCE:
            raise Missing(f"{self.text} is a quantity of the flight's rows, not of its report")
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

    @property
    def needs_rows(self):
        return self.text == TRACE_ZONE_DISTANCE

    def trace_distance(self, flown):
        """The least signed distance [km] of the flight's IIP trace (its powered rows, where the
        vacuum fall comes down) from the zone's edge, of a Run flown with rows."""
        from ..safety.trace import iip
        for trace in iip(flown, land=False):
            if trace.flight == self.flight:
                down = np.isfinite(trace.latitude_deg) & np.isfinite(trace.longitude_deg)
                if not down.any():
                    raise Missing(f"{self.flight}'s IIP trace never comes down")
                return min(self.zone.signed_distance_km(lat, lon) for lat, lon in
                           zip(trace.latitude_deg[down], trace.longitude_deg[down]))
        raise Missing(f"{self.flight} has no powered rows: no IIP trace")

    def _flight(self, run):
        for flight in run["flights"]:
            if flight["name"] == self.flight:
                return flight
        raise Missing(f"{self.flight} is not flown")


@dataclass(frozen=True)
class Objective:
    """What an optimisation maximises or minimises: a quantity of a flight's report, or one of
    the variables itself (`variable`: its index)."""

    name: str
    maximise: bool
    quantity: Quantity = None
    variable: int = None

    def value(self, run, values):
        return values[self.variable] if self.variable is not None else self.quantity.value(run)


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
    objective: Objective = None  # None: a targeting problem
    method: str = "SLSQP"
    tables: dict = None  # {file name: HeaderTable} of the tables that variables change

    @property
    def base_dir(self):
        """Where the vehicle's tables are read: the base file's directory."""
        return self.base_path.parent

    @property
    def name(self):
        return self.path.stem if self.path.suffix else "target"

    @property
    def flights_read(self):
        """{flight name: "ascent" or "end"} of the flights whose quantities the goals, limits
        and objective read, "ascent" where each of them is known at the end of its ascent: a
        trial flies that much of them, and what they start from (Vehicle.fly's `flights`)."""
        quantities = [g.quantity for g in self.goals] + [limit.quantity for limit in self.limits]
        if self.objective is not None and self.objective.quantity is not None:
            quantities.append(self.objective.quantity)
        read = {}
        for q in quantities:
            if q.part not in ASCENT_PARTS or q.needs_rows or read.get(q.flight) == "end":
                read[q.flight] = "end"
            else:
                read[q.flight] = "ascent"
        return read

    @property
    def needs_rows(self):
        """Whether a limit reads the flights' rows (an IIP trace), not their reports alone."""
        return any(limit.quantity.needs_rows for limit in self.limits)

    def overrides(self, values):
        """{key path: value} of the keys that the variables set at `values`."""
        changed = {}
        for variable, value in zip(self.variables, values):
            if variable.path is not None:
                changed[variable.path] = float(value)
            for path in variable.paths:
                base = changed.get(path, follow(self.parameters, path)[0])
                changed[path] = base + value if variable.link == "add" else base * value
        return changed

    def columns(self, values):
        """{table file: {column: values}} of the table columns that the variables set."""
        changed = {}
        for name, table in (self.tables or {}).items():
            abscissa = table.rows[:, 0]
            for column in dict.fromkeys(v.column for v in self.variables if v.table == name):
                at = [(v, x) for v, x in zip(self.variables, values)
                      if v.table == name and v.column == column]
                curve = table.column(column)
                knots = sorted((v.row, float(x)) for v, x in at if v.row is not None)
                for row, value in knots:
                    curve[row] = value
                for (a, value_a), (b, value_b) in zip(knots, knots[1:]):
                    share = (abscissa[a + 1:b] - abscissa[a]) / (abscissa[b] - abscissa[a])
                    curve[a + 1:b] = value_a + share * (value_b - value_a)
                for v, x in at:
                    if v.whole == "scale":
                        curve = curve * x
                    elif v.whole == "offset":
                        curve = curve + x
                changed.setdefault(name, {})[column] = curve
        return changed

    def parameters_at(self, values):
        """The parameter document with the variables' keys at `values`."""
        document = json.loads(json.dumps(self.parameters))
        for path, value in self.overrides(values).items():
            _put(document, path, float(value))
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
    _keys(doc, PROBLEM_KEYS, {"base", "variables"} | ({"goals"} if "objective" not in doc else
                                                      set()), where)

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

    variables, tables = [], {}
    for k, item in enumerate(_list(doc, "variables", where)):
        variable = _variable(item, parameters, base_path, tables, where(f"variables[{k}]"))
        for other in variables:
            same_cell = (variable.table is not None and other.table == variable.table
                         and other.column == variable.column and other.row == variable.row
                         and other.whole == variable.whole)
            if (variable.path is not None and other.path == variable.path) or same_cell \
                    or other.name == variable.name:
                raise ProblemError(where(f"variables[{k}]") + f": {variable.name} is already a "
                                   f"variable")
        variables.append(variable)
    objective = None
    if "objective" in doc:
        objective = _objective(doc["objective"], flights, variables, where("objective"))
    method = doc.get("method", "SLSQP")
    if method not in METHODS:
        raise ProblemError(where("method") + f": {json.dumps(method)} is not one of "
                           + ", ".join(METHODS))
    if method != "SLSQP" and objective is None:
        raise ProblemError(where("method") + ": chooses the optimiser of a problem with an "
                           "objective")
    goals = []
    for k, item in enumerate(_list(doc, "goals", where, required="objective" not in doc)):
        goal = _goal(item, flights, where(f"goals[{k}]"))
        if any(other.quantity.label() == goal.quantity.label() for other in goals):
            raise ProblemError(where(f"goals[{k}]") + f": {goal.quantity.label()} is already a "
                               f"goal")
        goals.append(goal)
    limits = [_limit(item, flights, where(f"limits[{k}]"), directory)
              for k, item in enumerate(_list(doc, "limits", where, required=False))]
    return Problem(path, description, base_path, parameters, variables, goals, limits, objective,
                   method, tables)


class _Where:
    """Error locations: the problem file and a key in it."""

    def __init__(self, path):
        self.path = path

    def __call__(self, key):
        return f"{self.path}: {key}" if key else str(self.path)


def _read_json(path, what):
    try:
        text = files.read_text(path)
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


def _variable(item, parameters, base_path, tables, where):
    _object(item, where, "a variable")
    kinds = [key for key in ("path", "paths", "table") if key in item]
    if len(kinds) != 1:
        raise ProblemError(f"{where}: a variable has one of path (a key), paths (linked keys) "
                           f"or table (a table's column)")
    required = {"lower", "upper"} | {"paths": {"link"}, "table": {"column"}}.get(kinds[0], set())
    _keys(item, VARIABLE_KEYS, {kinds[0]} | required, lambda key: f"{where}.{key}")
    for key in sorted(item):
        if key in ("paths", "link") and kinds[0] != "paths" or \
                key in ("column", "row", "whole") and kinds[0] != "table":
            raise ProblemError(f"{where}.{key}: only a variable with "
                               f"{'paths' if key in ('paths', 'link') else 'table'} has it")
    lower = _number(item["lower"], f"{where}.lower")
    upper = _number(item["upper"], f"{where}.upper")
    if not lower < upper:
        raise ProblemError(f"{where}: lower must be below upper")
    fields = {}
    if kinds[0] == "path":
        path = _path(item["path"], parameters, f"{where}.path")
        name = _name(item, "/".join(str(p) for p in path), where)
        base = follow(parameters, path)[0]
        fields["path"] = path
    elif kinds[0] == "paths":
        paths = item["paths"]
        if not isinstance(paths, list) or not paths:
            raise ProblemError(f"{where}.paths: must be a non-empty list of key paths")
        fields["paths"] = tuple(_path(p, parameters, f"{where}.paths[{k}]")
                                for k, p in enumerate(paths))
        if len(set(fields["paths"])) != len(fields["paths"]):
            raise ProblemError(f"{where}.paths: a key path is given twice")
        if item["link"] not in LINKS:
            raise ProblemError(f"{where}.link: must be " + " or ".join(map(json.dumps, LINKS)))
        fields["link"] = item["link"]
        name = _name(item, f"{item['link']} to " + ", ".join("/".join(map(str, p))
                                                            for p in fields["paths"]), where)
        base = LINKS[item["link"]]
        fields["path"] = None
    else:
        fields.update(_table_cell(item, parameters, base_path, tables, where))
        name = _name(item, f"{fields['table']} {fields['column']} "
                     + (f"row {fields['row']}" if fields["row"] is not None
                        else fields["whole"]), where)
        table = tables[fields["table"]]
        base = (table.rows[fields["row"], table.header.index(fields["column"])]
                if fields["row"] is not None else {"scale": 1.0, "offset": 0.0}[fields["whole"]])
        fields["path"] = None
    start = _number(item.get("start", base), f"{where}.start")
    if not lower <= start <= upper:
        raise ProblemError(f"{where}: the start {start:g} lies outside the bounds "
                           f"[{lower:g}, {upper:g}]"
                           + ("" if "start" in item else " (the start is the base file's value)"))
    step = _number(item.get("step", STEP_OF_RANGE * (upper - lower)), f"{where}.step")
    if not 0 < step <= (upper - lower) / 2:
        raise ProblemError(f"{where}.step: must be above 0 and at most half the range")
    return Variable(name=name, start=start, lower=lower, upper=upper, step=step,
                    step_given="step" in item, **fields)


def _table_cell(item, parameters, base_path, tables, where):
    """The table, column and row (or whole-column change) of a table variable, checked against
    the table file, which must be one that the base file flies with."""
    name = item["table"]
    named = tables_flown(parameters)
    if name not in named:
        raise ProblemError(f"{where}.table: {json.dumps(name)} is not a table the base "
                           f"parameter file flies with (it flies with "
                           + (", ".join(sorted(named)) or "none") + ")")
    if name not in tables:
        try:
            tables[name] = read_table(base_path.parent / name)
        except TableFileError as error:
            raise ProblemError(f"{where}.table: {error}") from None
    table = tables[name]
    column = item["column"]
    if column not in table.header:
        raise ProblemError(f"{where}.column: {json.dumps(column)} is not a column of {name} "
                           f"(it has " + ", ".join(table.header) + ")")
    if ("row" in item) == ("whole" in item):
        raise ProblemError(f"{where}: a table variable has a row (a knot) or whole "
                           f"(\"scale\" or \"offset\" of the column)")
    row, whole = item.get("row"), item.get("whole")
    if row is not None:
        rows = len(table.rows)
        if not isinstance(row, int) or isinstance(row, bool) or not 0 <= row < rows:
            raise ProblemError(f"{where}.row: must be a data row of {name}, 0 to {rows - 1}")
        if table.header.index(column) == 0:
            raise ProblemError(f"{where}.column: the first column of {name} orders its rows: "
                               f"scale it as a whole instead")
    elif whole not in ("scale", "offset"):
        raise ProblemError(f"{where}.whole: must be \"scale\" or \"offset\"")
    return {"table": name, "column": column, "row": row, "whole": whole}


def tables_flown(parameters):
    """The table files that the base file's flags switch on."""
    return {name for _, name, on in table_file_keys(parameters) if on and name}


def _objective(item, flights, variables, where):
    _object(item, where, "the objective")
    _keys(item, OBJECTIVE_KEYS, {"sense"}, lambda key: f"{where}.{key}")
    if item["sense"] not in ("max", "min"):
        raise ProblemError(f"{where}.sense: must be \"max\" or \"min\"")
    maximise = item["sense"] == "max"
    if "variable" in item:
        if "flight" in item or "quantity" in item:
            raise ProblemError(f"{where}: the objective is a variable or a flight's quantity, "
                               f"not both")
        names = [v.name for v in variables]
        if item["variable"] not in names:
            raise ProblemError(f"{where}.variable: {json.dumps(item['variable'])} is not a "
                               f"variable (they are " + ", ".join(names) + ")")
        index = names.index(item["variable"])
        return Objective(_name(item, item["variable"], where), maximise, variable=index)
    for key in ("flight", "quantity"):
        if key not in item:
            raise ProblemError(f"{where}.{key}: required key missing (or give a variable)")
    quantity = _quantity(item, flights, where, "objective")
    return Objective(_name(item, quantity.label(), where), maximise, quantity=quantity)


def _quantity(item, flights, where, role, directory=None):
    """The flight and quantity of a goal, a limit or an objective (`role`), checked against what
    the report of the base file's vehicle can give; a zone file is read relative to
    `directory`."""
    flight = item["flight"]
    if not isinstance(flight, str) or flight not in flights:
        raise ProblemError(f"{where}.flight: {json.dumps(flight)} is not a flight of the vehicle "
                           f"(it flies " + ", ".join(flights) + ")")
    text = item["quantity"]
    if not isinstance(text, str):
        raise ProblemError(f"{where}.quantity: must be a string such as "
                           f'"end.orbit.perigee_altitude_km"')
    if text == DISTANCE:
        if role == "objective":
            raise ProblemError(f"{where}.quantity: {DISTANCE} is a goal or a limit, not an "
                               f"objective")
        point = item.get("from")
        if not (isinstance(point, list) and len(point) == 2 and all(map(is_number, point))
                and -90 <= point[0] <= 90):
            raise ProblemError(f"{where}.from: a {DISTANCE} {role} needs the point as "
                               f"[latitude, longitude] in degrees")
        return Quantity(flight, text, (float(point[0]), float(point[1])))
    if text in ZONE_QUANTITIES:
        from ..earth.zones import ZoneError, load_zone
        if role != "limit":
            raise ProblemError(f"{where}.quantity: {text} is a limit, not a {role}")
        if "zone" not in item:
            raise ProblemError(f"{where}.zone: a {text} limit needs its zone (a "
                               f"GeoJSON file, or {{\"centre\": [LAT, LON], \"radius[km]\": R}})")
        try:
            zone = load_zone(item["zone"], directory)
        except ZoneError as error:
            raise ProblemError(f"{where}.zone: {error}") from None
        return Quantity(flight, text, zone=zone)
    if "zone" in item:
        raise ProblemError(f"{where}.zone: only a {ZONE_DISTANCE} or {TRACE_ZONE_DISTANCE} limit "
                           f"has a zone")
    if "from" in item:
        raise ProblemError(f"{where}.from: only a {DISTANCE} goal or limit has a point")
    part, _, field = text.rpartition(".")
    if not part:
        raise ProblemError(f"{where}.quantity: {json.dumps(text)}: a quantity is PART.FIELD, "
                           f'such as "apogee.altitude_m" (the parts: ' + ", ".join(PARTS)
                           + f"), or {DISTANCE}")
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
    quantity = _quantity(item, flights, where, "goal")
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
    quantity = _quantity(item, flights, where, "limit", directory=directory)
    key = "max" if "max" in item else "min"
    return Limit(quantity, _name(item, quantity.label(), where),
                 _number(item[key], f"{where}.{key}"), key == "max")
