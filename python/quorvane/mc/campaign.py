"""Campaign files: the base parameter file, the number of cases, the seed and the dispersions.

Everything a campaign needs is checked here, before any case runs, and every problem is reported
with the campaign file and the key path where it was found.
"""

import json
import math
import os
from dataclasses import dataclass

from .. import files
from .sampling import Dispersion
from ..values import (TEXT_CHOICES, is_number, keys_there, parse_json, stages_flown,
                      table_file_keys, with_default)

CAMPAIGN_KEYS = {"description", "base", "cases", "seed", "orbit", "timeout[s]", "dispersions",
                 "output", "zones", "population"}
DISTRIBUTION_KEYS = {
    "normal": {"sigma"}, "uniform": {"low", "high"}, "list": {"values"},
    "probability": {"probability"},
}
OPTIONAL_DISTRIBUTION_KEYS = {"normal": {"mean", "offset", "truncation"}, "uniform": set(),
                              "list": set(), "probability": set()}
COMMON_DISPERSION_KEYS = {"path", "name", "distribution"}
MAX_DEPTH = 64  # nesting of a JSON file, as the simulator allows in a parameter file
LONGEST_TIMEOUT = 1e9  # [s], some 30 years: a longer one is no limit


class CampaignError(Exception):
    """A campaign that cannot run; the message names the file and the key path."""


@dataclass(frozen=True)
class Flight:
    """A stage or a dumping product whose impact point the campaign records."""

    stage: int
    dump: bool
    recovered: bool = False  # it carries parachutes: its landing speed is recorded

    @property
    def label(self):
        return f"stage {self.stage} dumping product" if self.dump else f"stage {self.stage}"

    def file_name(self, run_name):
        """Its trajectory file under the case's output directory."""
        return f"{run_name}_dynamics_{self.stage}{'_dump' if self.dump else ''}.csv"


@dataclass
class Campaign:
    path: str  # campaign file, absolute
    description: str
    base_path: str  # base parameter file, absolute
    base_text: str  # its content, as read
    base: dict  # its content, parsed
    cases: int
    seed: int
    orbit: bool  # whether the results give the last stage's orbit
    timeout: float  # [s] per case, or None
    dispersions: list
    tables: list  # table files named by the base file, relative to its directory
    flights: list  # stages flown in order, then the stages' dumping products
    run_name: str
    launch_site: tuple  # (latitude [deg], longitude [deg]) of the base file
    output: str  # the default output directory, relative to where the campaign runs
    zones: list = ()  # range-safety zones (quorvane.safety.Zone) whose impacts are counted
    population: tuple = None  # (map file or "countries", units or None) of the casualty expectation

    @property
    def base_dir(self):
        return os.path.dirname(self.base_path)

    @property
    def last_stage(self):
        return last_stage(self.flights)


def last_stage(flights):
    """The last stage of the flight sequence: the one whose final state may be an orbit."""
    return [f for f in flights if not f.dump][-1]


def load(path):
    """The checked campaign of a campaign file."""
    path = os.path.abspath(path)
    doc = _read_json(path, "campaign file")
    if not isinstance(doc, dict):
        raise CampaignError(f"{path}: the campaign file must hold a JSON object")
    where = _Where(path)
    unknown = sorted(set(doc) - CAMPAIGN_KEYS)
    if unknown:
        raise CampaignError(where(unknown[0]) + ": unknown key (known: "
                            + ", ".join(sorted(CAMPAIGN_KEYS)) + ")")
    for key in ("base", "cases", "seed", "dispersions"):
        if key not in doc:
            raise CampaignError(where(key) + ": required key missing")

    description = doc.get("description", "")
    if not isinstance(description, str):
        raise CampaignError(where("description") + ": must be a string")
    base_name = doc["base"]
    if not isinstance(base_name, str) or not base_name:
        raise CampaignError(where("base") + ": must be the path of the base parameter file")
    cases = _integer(doc["cases"], where("cases"), minimum=1)
    seed = _integer(doc["seed"], where("seed"), minimum=0)
    orbit = doc.get("orbit", True)
    if not isinstance(orbit, bool):
        raise CampaignError(where("orbit") + ": must be true or false")
    stem = os.path.splitext(os.path.basename(path))[0]
    output = doc.get("output", f"{stem}_mc")
    if not isinstance(output, str) or not output or "\0" in output:
        raise CampaignError(where("output") + ": must be the path of a directory")
    timeout = doc.get("timeout[s]")
    if timeout is not None and (not is_number(timeout) or not 0 < timeout <= LONGEST_TIMEOUT):
        raise CampaignError(where("timeout[s]") + f": must be a number of seconds above 0 and "
                            f"at most {LONGEST_TIMEOUT:g} (leave it out for no limit)")

    base_path = os.path.normpath(os.path.join(os.path.dirname(path), base_name))
    base_text, base = _read_base(base_path, where("base"))
    run_name, flights, launch_site = _vehicle(base, base_path)
    tables = _tables(base, base_path)

    if not isinstance(doc["dispersions"], list):
        raise CampaignError(where("dispersions") + ": must be a list of dispersions")
    dispersions = [_dispersion(item, base, where(f"dispersions[{k}]"), base_path)
                   for k, item in enumerate(doc["dispersions"])]
    for d in dispersions:
        if d.path not in TEXT_CHOICES:
            tables += [name for name in d.values if isinstance(name, str) and name not in tables]
    seen = {}
    for k, d in enumerate(dispersions):
        for key, other in (("path", d.path), ("name", d.label)):
            if (key, other) in seen:
                raise CampaignError(where(f"dispersions[{k}]") + f": {key} already used by "
                                    f"dispersions[{seen[(key, other)]}]")
            seen[(key, other)] = k
    return Campaign(path, description, base_path, base_text, base, cases, seed, orbit,
                    None if timeout is None else float(timeout), dispersions, tables, flights,
                    run_name, launch_site, output, _zones(doc.get("zones", []), path, where),
                    _population(doc.get("population"), path, where))


def _zones(items, path, where):
    """The zones of the campaign file: GeoJSON files relative to it, or circles."""
    from ..earth.zones import ZoneError, distinct, load_zone
    if not isinstance(items, list):
        raise CampaignError(where("zones") + ": must be a list of zones")
    zones = []
    for k, item in enumerate(items):
        try:
            zones.append(load_zone(item, os.path.dirname(path)))
        except ZoneError as error:
            raise CampaignError(where(f"zones[{k}]") + f": {error}") from None
    try:
        return distinct(zones)
    except ZoneError as error:
        raise CampaignError(where("zones") + f": {error}") from None


def _population(item, path, where):
    """The population map of the campaign file: "countries" for the country averages, or
    {"map": FILE relative to it, "units": "per-km2" or "per-cell"}."""
    from ..safety.population import COUNTRIES, UNITS
    if item is None or item == COUNTRIES:
        return None if item is None else (COUNTRIES, None)
    if not isinstance(item, dict) or set(item) != {"map", "units"} or \
            not isinstance(item["map"], str) or item["units"] not in UNITS:
        raise CampaignError(where("population") + f": must be {COUNTRIES!r} or "
                            '{"map": FILE, "units": ' + " or ".join(f'"{u}"' for u in UNITS)
                            + "}")
    return os.path.join(os.path.dirname(path), item["map"]), item["units"]


def format_path(path):
    """A key path as written in a campaign file (a lone surrogate as its escape)."""
    return json.dumps(list(path), ensure_ascii=False).encode(
        "utf-8", "backslashreplace").decode("utf-8")


class _Where:
    """Error locations: the campaign file and a key path in it."""

    def __init__(self, path):
        self.path = path

    def __call__(self, key):
        return f"{self.path}: {key}"


def _read_json(path, what):
    try:
        text = files.read_text(path)
    except OSError as error:
        raise CampaignError(f"{path}: cannot read the {what}: {error.strerror}") from None
    except UnicodeDecodeError as error:
        raise CampaignError(f"{path}: the {what} is not UTF-8 text: {error}") from None
    try:
        doc = parse_json(text, f"{path}: the {what}")
    except ValueError as error:
        raise CampaignError(f"{path}: the {what} is not valid JSON: {error}") from None
    except RecursionError:
        raise CampaignError(f"{path}: the {what} is nested deeper than {MAX_DEPTH} "
                            f"levels") from None
    _check_values(doc, f"{path}: the {what}")
    return doc


def _check_values(doc, where):
    """Refuses what no case file may hold and no tool can handle: nesting deeper than
    MAX_DEPTH, numbers beyond the range of a double (1e400 reads as infinity), and text with a
    lone UTF-16 surrogate (a "\\ud800" escape), which is no character and cannot be written."""
    stack = [(doc, ())]
    while stack:
        node, path = stack.pop()
        here = format_path(path)
        if isinstance(node, (dict, list)) and len(path) >= MAX_DEPTH:
            raise CampaignError(f"{where} is nested deeper than {MAX_DEPTH} levels, at "
                                f"{format_path(path[:MAX_DEPTH])}...")
        if isinstance(node, float) and not math.isfinite(node):
            raise CampaignError(f"{where}: {here}: the number is beyond the range of a double")
        items = ()
        if isinstance(node, dict):
            items = node.items()
        elif isinstance(node, list):
            items = enumerate(node)
        elif isinstance(node, str) and _has_surrogate(node):
            raise CampaignError(f"{where}: {here}: the text holds a lone surrogate escape, "
                                f"which is no character")
        for key, value in items:
            if isinstance(key, str) and _has_surrogate(key):
                raise CampaignError(f"{where}: {format_path(path + (key,))}: the key holds a "
                                    f"lone surrogate escape, which is no character")
            stack.append((value, path + (key,)))


def _has_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)



def _read_base(base_path, where):
    if not os.path.exists(base_path):
        raise CampaignError(f"{where}: base parameter file {base_path} not found")
    doc = _read_json(base_path, "base parameter file")
    if not isinstance(doc, dict):
        raise CampaignError(f"{base_path}: the base parameter file must hold a JSON object")
    return files.read_text(base_path), doc


def _vehicle(base, base_path):
    """The run name, the flights whose impact points a run prints, and the launch site."""
    name = base.get("name(str)")
    if not isinstance(name, str) or not name:
        raise CampaignError(f'{base_path}: "name(str)": the base file needs a run name')
    if "/" in name or "\0" in name or name in (".", ".."):
        raise CampaignError(f'{base_path}: "name(str)": the run name must be usable as a file '
                            f'name')
    stages = list(stages_flown(base))
    if not stages:
        raise CampaignError(f'{base_path}: "stage1": the base file has no stage')
    flights = ([Flight(n, False, _has_parachutes(base, n, False)) for n, _, _ in stages]
               + [Flight(n, True, _has_parachutes(base, n, True)) for n, _, dumps in stages
                  if dumps])
    launch = base.get("launch", {})
    position = launch.get("position LLH[deg,deg,m]") if isinstance(launch, dict) else None
    if not (isinstance(position, list) and len(position) >= 2
            and all(is_number(v) for v in position[:2])):
        raise CampaignError(f'{base_path}: ["launch", "position LLH[deg,deg,m]"]: the base file '
                            f"needs a launch position")
    return name, flights, (float(position[0]), float(position[1]))


def _has_parachutes(base, stage, dump):
    """Whether stage `stage` of the base file (or its dumping product) lists parachutes."""
    group = base.get(f"stage{stage}", {})
    if dump and isinstance(group, dict):
        group = group.get("dumping product", {})
    parachutes = group.get("parachutes") if isinstance(group, dict) else None
    return isinstance(parachutes, list) and len(parachutes) > 0


def _tables(base, base_path):
    """Table files that the base file names and the simulator will open: a file name whose
    choice flag is true must exist beside the base file; one whose flag is false is linked when
    it exists, since a dispersion cannot change a flag."""
    base_dir = os.path.dirname(base_path)
    found = []
    for path, value, on in table_file_keys(base):
        where = f"{base_path}: {format_path(path)}"
        if not value:
            if on:
                raise CampaignError(f"{where}: table file name is empty")
            continue
        name = _table_file(base_dir, value, where, required=on)
        if name is not None and name not in found:
            found.append(name)
    return found


def _table_file(base_dir, value, where, required=True):
    """The name of a table file beside the base file (or below it) as the cases link it; None
    for one that is not there and not required."""
    name = os.path.normpath(value)
    if os.path.isabs(name) or name.split(os.sep)[0] == "..":
        raise CampaignError(f"{where}: table file {value!r} must lie in the base file's "
                            f"directory or below it")
    table = os.path.join(base_dir, name)
    if os.path.isfile(table):
        return name
    if os.path.exists(table):
        raise CampaignError(f"{where}: table file {table} is not a regular file")
    if required:
        raise CampaignError(f"{where}: table file {table} not found")
    return None


def _file_names(values, base_path, path, where):
    """A list of table files for a file-name key (an ensemble of atmospheres, a set of wind
    profiles): each must be a table beside the base file."""
    if not (isinstance(path[-1], str) and path[-1].endswith("file name(str)")):
        raise CampaignError(f"{where}.path: {format_path(path)}: a list of file names needs a "
                            f"\"... file name(str)\" key")
    base_dir = os.path.dirname(base_path)
    names = []
    for k, value in enumerate(values):
        if not isinstance(value, str) or not value or "," in value or "\n" in value:
            raise CampaignError(f"{where}.values[{k}]: must be a file name without commas "
                                f"(a cases.csv cell), as the first value")
        names.append(_table_file(base_dir, value, f"{where}.values[{k}]"))
    return tuple(names)


def _choices(values, choices, path, where):
    """A list of the texts a key of choices takes (a gravity model)."""
    for k, value in enumerate(values):
        if value not in choices:
            raise CampaignError(f"{where}.values[{k}]: {json.dumps(value)[:40]} is not one of the "
                                f"texts of {format_path(path)}: "
                                + ", ".join(json.dumps(c) for c in choices))
    return tuple(values)


def _dispersion(item, base, where, base_path):
    if not isinstance(item, dict):
        raise CampaignError(f"{where}: a dispersion must be a JSON object")
    for key in ("path", "distribution"):
        if key not in item:
            raise CampaignError(f"{where}.{key}: required key missing")
    path = item["path"]
    if not (isinstance(path, list) and path
            and all(isinstance(p, str) or (isinstance(p, int) and not isinstance(p, bool))
                    for p in path)):
        raise CampaignError(f"{where}.path: must be a list of keys (strings) and array indices "
                            f"(integers)")
    kind = item["distribution"]
    first = item["values"][0] if kind == "list" and isinstance(item.get("values"), list) and \
        item["values"] else None
    if isinstance(first, str):
        base_value = _lookup(base, path, f"{where}.path", text=True)
    elif kind == "probability" or isinstance(first, bool):
        base_value = _lookup(base, path, f"{where}.path", boolean=True)
    else:
        base_value = _lookup(base, path, f"{where}.path")
    if kind not in DISTRIBUTION_KEYS:
        raise CampaignError(f"{where}.distribution: {json.dumps(kind)} is not one of "
                            + ", ".join(DISTRIBUTION_KEYS))
    allowed = COMMON_DISPERSION_KEYS | DISTRIBUTION_KEYS[kind] | OPTIONAL_DISTRIBUTION_KEYS[kind]
    for key in item:
        if key not in allowed:
            raise CampaignError(f"{where}.{key}: unknown key for a {kind} distribution (known: "
                                + ", ".join(sorted(allowed)) + ")")
    for key in DISTRIBUTION_KEYS[kind]:
        if key not in item:
            raise CampaignError(f"{where}.{key}: required for a {kind} distribution")
    label = item.get("name", "/".join(str(p) for p in path))
    if not isinstance(label, str) or not label:
        raise CampaignError(f"{where}.name: must be a non-empty string")

    if kind == "normal":
        sigma = _number(item["sigma"], f"{where}.sigma")
        if sigma <= 0:
            raise CampaignError(f"{where}.sigma: must be above 0")
        if "mean" in item and "offset" in item:
            raise CampaignError(f"{where}: give the mean or the offset from the base value, "
                                f"not both")
        if "mean" in item:
            center = _number(item["mean"], f"{where}.mean")
        else:
            center = base_value + _number(item.get("offset", 0.0), f"{where}.offset")
        truncation = None
        if "truncation" in item:
            truncation = _number(item["truncation"], f"{where}.truncation")
            if truncation <= 0:
                raise CampaignError(f"{where}.truncation: must be a number of sigmas above 0")
        return Dispersion(tuple(path), label, kind, center=center, sigma=sigma,
                          truncation=truncation)
    if kind == "uniform":
        low = _number(item["low"], f"{where}.low")
        high = _number(item["high"], f"{where}.high")
        if not low < high:
            raise CampaignError(f"{where}: low must be below high")
        return Dispersion(tuple(path), label, kind, low=low, high=high)
    if kind == "probability":
        probability = _number(item["probability"], f"{where}.probability")
        if not 0 <= probability <= 1:
            raise CampaignError(f"{where}.probability: must lie in 0 to 1 (the chance of true)")
        return Dispersion(tuple(path), label, kind, probability=probability, boolean=True)
    values = item["values"]
    if not isinstance(values, list) or not values:
        raise CampaignError(f"{where}.values: must be a non-empty list of numbers, of table "
                            f"file names or of true and false")
    if isinstance(base_value, bool):
        if not all(isinstance(v, bool) for v in values):
            raise CampaignError(f"{where}.values: must all be true or false, as the key is")
        return Dispersion(tuple(path), label, kind, values=tuple(float(v) for v in values),
                          boolean=True)
    if tuple(path) in TEXT_CHOICES:
        values = _choices(values, TEXT_CHOICES[tuple(path)], path, where)
    elif isinstance(base_value, str):
        values = _file_names(values, base_path, path, where)
    else:
        values = tuple(_number(v, f"{where}.values[{k}]") for k, v in enumerate(values))
    return Dispersion(tuple(path), label, kind, values=values)


def _lookup(base, path, where, text=False, boolean=False):
    """The base file's number (or text, or true or false) at a key path; the path must lead to
    one."""
    node, failure = with_default(base, path)
    if failure is not None:
        depth, what = failure
        if what == "index":
            problem = f"index out of range (array of {len(node)})"
        elif what == "key":
            problem = (f"key not in the base file nor read with a default; the keys there: "
                       f"{keys_there(node, path[:depth])}")
        else:
            problem = {"object": "the base file has no object here",
                       "array": "the base file has no array here"}[what]
        raise CampaignError(f"{where}: {format_path(path[:depth + 1])}: {problem}")
    if text:
        if not isinstance(node, str):
            raise CampaignError(f"{where}: {format_path(path)}: the base file holds "
                                f"{json.dumps(node)[:40]} here, not a file name")
        return node
    if boolean:
        if not isinstance(node, bool):
            raise CampaignError(f"{where}: {format_path(path)}: the base file holds "
                                f"{json.dumps(node)[:40]} here, not true or false")
        return node
    if not is_number(node):
        raise CampaignError(f"{where}: {format_path(path)}: the base file holds "
                            f"{json.dumps(node)[:40]} here, not a number")
    return float(node)



def _number(value, where):
    if not is_number(value):
        raise CampaignError(f"{where}: must be a number")
    return float(value)


def _integer(value, where, minimum):
    if not isinstance(value, int) or isinstance(value, bool) or value < minimum:
        raise CampaignError(f"{where}: must be an integer of at least {minimum}")
    return value
