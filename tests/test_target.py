"""quorvane-target and quorvane.target: the bundled problems solved end to end, each solution
flown again by the program giving the same goals; problem files refused before anything flies;
a goal out of reach ending with the closest flight written; a limit that holds."""

import copy
import json
import math
import os
import pathlib
import re
import shutil
import subprocess

import pytest

import quorvane
from quorvane import summary
from quorvane.targeting import ProblemError, problem as problems
from quorvane.targeting.flights import Flights, Trial, assess
from quorvane.values import DuplicateKeyWarning

EXE = os.environ.get("QUORVANE_EXE", "")
BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples")).resolve()
ISP = ["stage1", "thrust", "Isp coefficient[-]"]
PROGRESS = re.compile(r"iteration \d+: \d+ flights, worst goal error \S+ tolerances")


def target_command(*arguments):
    return subprocess.run([str(BIN / "quorvane-target"), *map(str, arguments)],
                          capture_output=True, text=True)


def problem_file(example, name):
    """A bundled problem, parsed, its base file made absolute so it can be written anywhere."""
    doc = json.loads((EXAMPLES / example / name).read_text())
    doc["base"] = str(EXAMPLES / example / doc["base"])
    return doc


def program_report(parameters, example, work):
    """The summary of the program flying a parameter file from a folder of the example's
    tables: what a user who runs the solved file gets."""
    work.mkdir()
    for table in (EXAMPLES / example).glob("*.csv"):
        (work / table.name).symlink_to(table)
    (work / "solved.json").write_text(parameters)
    done = subprocess.run([EXE, "--no-trajectory", "solved.json"], cwd=work, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    name = json.loads(parameters)["name(str)"]
    return json.loads((work / "output" / f"{name}_summary.json").read_text())


def flights_only(summary):
    """The flights of a summary without what depends on how the run was made."""
    flights = copy.deepcopy(summary["flights"])
    for flight in flights:
        flight.pop("trajectory_file")
        flight.pop("rows")
    return flights


def achieved_column(table):
    """{goal name: achieved value as printed} of a results table."""
    goals = table.split("\n\n")[1].splitlines()
    start = goals[0].index("achieved") + len("achieved")
    return {line.split("  ")[0]: line[:start].split()[-1] for line in goals[1:]}


def test_sounding_apogee_end_to_end(tmp_path):
    done = target_command(EXAMPLES / "sounding" / "apogee_120km.json", "-o", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert "every goal within its tolerance" in done.stdout
    out = tmp_path / "out"
    # The results, and the tables the vehicle flies with: the folder flies where it is.
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["solved.json", "solved_summary.json", "table.txt", "flights.csv", "convergence.png",
         "CA_sounding.csv"])
    flown_there = subprocess.run([EXE, "--no-trajectory", "solved.json"], cwd=out,
                                 capture_output=True, text=True)
    assert flown_there.returncode == 0, flown_there.stderr
    assert (out / "convergence.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    progress = done.stderr.splitlines()
    assert progress and all(PROGRESS.fullmatch(line) for line in progress)
    flights = (out / "flights.csv").read_text().splitlines()[1:]
    assert len(flights) < 60
    assert sum(1 for row in flights if row.split(",")[1]) == len(progress)

    # Only the variable changes, and the program flying the solved file gets the same flight.
    base = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    solved_text = (out / "solved.json").read_text()
    solved = json.loads(solved_text)
    isp = solved["stage1"]["thrust"]["Isp coefficient[-]"]
    base["stage1"]["thrust"]["Isp coefficient[-]"] = isp
    assert solved == base and isp != 1.0
    report = program_report(solved_text, "sounding", tmp_path / "again")
    assert flights_only(report) == flights_only(json.loads((out / "solved_summary.json")
                                                           .read_text()))
    apogee = summary.events(report["flights"][0], "apogee")[0]["altitude_m"]
    assert abs(apogee - 120000) <= 100
    table = (out / "table.txt").read_text()
    assert achieved_column(table) == {"stage 1 apogee.altitude_m": f"{apogee:.8g}"}
    # The error column is the miss in tolerances, (achieved - target) / tolerance.
    assert table.split("\n\n")[1].splitlines()[1].split()[-2] == f"{(apogee - 120000) / 100:+.3g}"
    assert done.stdout.startswith(table)


def test_a_variable_the_base_file_omits_starts_from_the_loaders_default(tmp_path):
    """The sounding rocket's file without its Isp coefficient: the variable starts from the
    default 1, the key is added to the solved file, and the search ends where it does when the
    file gives the key."""
    shutil.copytree(EXAMPLES / "sounding", tmp_path / "sounding")
    base = tmp_path / "sounding" / "param_sample.json"
    parameters = json.loads(base.read_text())
    del parameters["stage1"]["thrust"]["Isp coefficient[-]"]
    base.write_text(json.dumps(parameters))
    doc = problem_file("sounding", "apogee_120km.json")
    doc["base"] = str(base)
    del doc["variables"][0]["start"]
    omitted = quorvane.target(doc)
    doc["base"] = str(EXAMPLES / "sounding" / "param_sample.json")
    given = quorvane.target(doc)
    assert omitted.problem.variables[0].start == 1.0
    assert omitted.success and omitted.values == given.values
    assert omitted.parameters == given.parameters


@pytest.mark.skipif(os.environ.get("QUORVANE_SANITIZE") == "ON",
                    reason="about a minute each under the sanitizers, a second in a release build")
@pytest.mark.parametrize("name", ["orbit_400km.json", "drop_zone.json"])
def test_launcher_problems_and_their_solutions_flown_again(name, tmp_path):
    solution = quorvane.target(EXAMPLES / "launcher" / name)
    assert solution.success and solution.flights < 300
    again = program_report(json.dumps(solution.parameters), "launcher", tmp_path / "again")
    assert flights_only(again) == flights_only(solution.run.summary)
    orbit = again["flights"][2]["end"]["orbit"]
    assert abs(orbit["perigee_altitude_km"] - 400) <= 2
    assert abs(orbit["apogee_altitude_km"] - 400) <= 2


BUNDLED = sorted(str(path.relative_to(EXAMPLES)) for path in EXAMPLES.glob("*/*.json")
                 if {"goals", "objective"} & set(json.loads(path.read_text())))


ASCENT_EVENTS = ("burn start", "burnout", "separation", "jettison", "ascent max dynamic pressure",
                 "ascent max acceleration")


# Each bundled problem, and the payload optimisation without its drop zone, whose first stage is
# then read for its ascent's max-Q alone.
@pytest.mark.parametrize("name, dropped", [(name, None) for name in BUNDLED]
                         + [("launcher/max_payload_400km.json", 1)])
def test_a_trials_flights_read_what_a_run_of_every_flight_gives(name, dropped):
    """A trial flies only the flights its problem reads (and their parents up to their start),
    a flight read for its ascent alone up to the end of its ascent: at the start and a tenth of
    the way from it to the middle of the bounds, each goal's, limit's and objective value is the
    full run's, bit for bit, as is each read flight's whole report or its ascent's events."""
    doc = problem_file(*name.split("/"))
    if dropped is not None:
        del doc["limits"][dropped]
    problem = problems.load(doc)
    if dropped is not None:
        assert problem.flights_read == {"stage 1": "ascent", "stage 3": "end"}
    vehicle = quorvane.Vehicle(problem.parameters, workdir=problem.base_dir)
    start = [v.scaled(v.start) for v in problem.variables]
    for point in (start, [u + 0.1 * (0.5 - u) for u in start]):
        flights = Flights(problem, 1, 1, settle=False)
        trial = flights.fly([point])[0]
        flights.close()
        every = vehicle.fly(problem.overrides(trial.values), rows=problem.needs_rows,
                            tables=problem.columns(trial.values))
        whole = Trial(0, trial.point, trial.values)
        assess(problem, whole, every)
        assert trial.failure is None
        assert (trial.achieved, trial.limit_values, trial.objective) == \
            (whole.achieved, whole.limit_values, whole.objective)
        cut = vehicle.fly(problem.overrides(trial.values), rows=problem.needs_rows,
                          tables=problem.columns(trial.values), flights=problem.flights_read)
        for flight, how_far in problem.flights_read.items():
            if how_far == "end":
                assert cut.flight(flight).report == every.flight(flight).report
            else:
                assert cut.flight(flight).events == [e for e in every.flight(flight).events
                                                     if e["event"] in ASCENT_EVENTS]


def test_a_solution_whose_unread_flight_fails_later_is_one_error_line(tmp_path):
    """Stage 2 coasting without its ballistic mode leaves its normal-force table at Mach 60 on
    re-entry, after stage 3 has started: the trials, which stop stage 2 there, reach the orbit,
    but the program flying the solution ends with that error before stage 3."""
    for table in (EXAMPLES / "launcher").glob("*.csv"):
        (tmp_path / table.name).symlink_to(table)
    base = json.loads((EXAMPLES / "launcher" / "param_sample.json").read_text())
    base["stage2"]["free flight mode(int)"] = 1
    (tmp_path / "param_sample.json").write_text(json.dumps(base))
    doc = json.loads((EXAMPLES / "launcher" / "orbit_400km.json").read_text())
    (tmp_path / "problem.json").write_text(json.dumps(doc))
    done = target_command(tmp_path / "problem.json", "-o", tmp_path / "out", "-q")
    assert done.returncode == 1
    assert re.fullmatch(r'ERROR: .*problem\.json: the best flight, flown with every flight for '
                        r'its files, fails where the trials did not fly: stage 2: table '
                        r'"CN_launcher\.csv" at t = .*Mach number .* outside .*\n', done.stderr)
    assert not (tmp_path / "out").exists()


def test_a_goal_out_of_reach_exits_1_with_the_closest_flight_written(tmp_path):
    doc = problem_file("sounding", "apogee_120km.json")
    doc["variables"][0]["upper"] = 1.05  # tops out near 111 km
    (tmp_path / "tight.json").write_text(json.dumps(doc))
    done = target_command(tmp_path / "tight.json", "-o", tmp_path / "out", "-q")
    assert done.returncode == 1 and done.stderr == ""
    assert "NOT REACHED: goal stage 1 apogee.altitude_m off" in done.stdout
    table = (tmp_path / "out" / "table.txt").read_text()
    assert re.search(r"Isp coefficient\[-\] .* 1\.0(5|49999\d*) +0\.9 +1\.05  upper", table)
    solved = json.loads((tmp_path / "out" / "solved.json").read_text())
    assert solved["stage1"]["thrust"]["Isp coefficient[-]"] == pytest.approx(1.05, abs=1e-6)
    report = json.loads((tmp_path / "out" / "solved_summary.json").read_text())
    highest = quorvane.Vehicle(doc["base"], workdir=EXAMPLES / "sounding").fly(
        {tuple(ISP): 1.05}).flights[0].event("apogee")["altitude_m"]
    apogee = summary.events(report["flights"][0], "apogee")[0]["altitude_m"]
    assert apogee == pytest.approx(highest, abs=1.0)


def test_a_limit_holds_where_the_goal_alone_would_break_it():
    doc = problem_file("sounding", "apogee_120km_9g.json")

    def acceleration(solution):
        return solution.run.flight("stage 1").event("max acceleration")["acceleration_g"]

    limited = quorvane.target(doc)
    assert limited.success and acceleration(limited) <= 9.0 * (1 + 1e-6)
    doc.pop("limits")
    free = quorvane.target(doc)
    assert free.success and acceleration(free) > 10


def test_any_number_of_jobs_flies_the_same_search():
    doc = problem_file("sounding", "apogee_120km_9g.json")
    one, four = (quorvane.target(doc, jobs=jobs) for jobs in (1, 4))
    assert [t.values for t in one.trials] == [t.values for t in four.trials]
    assert [t.achieved for t in one.trials] == [t.achieved for t in four.trials]


def sounding(change):
    def changed():
        doc = problem_file("sounding", "apogee_120km.json")
        change(doc)
        return doc
    return changed


def variable(**keys):
    return sounding(lambda doc: doc["variables"][0].update(keys))


def goal(**keys):
    return sounding(lambda doc: doc["goals"][0].update(keys))


def distance(**keys):
    return sounding(lambda doc: doc["goals"].__setitem__(0, dict(
        {"flight": "stage 1", "quantity": "distance_km", "tolerance": 5}, **keys)))


def limit(**keys):
    return sounding(lambda doc: doc.update(limits=[dict({"flight": "stage 1"}, **keys)]))


def launcher_goal(**keys):
    def changed():
        doc = problem_file("launcher", "orbit_400km.json")
        doc["goals"][0].update(keys)
        return doc
    return changed


ERRORS = [
    (sounding(lambda d: d.update(goal=[])), r"goal: unknown key \(known: base, desc"),
    (sounding(lambda d: d.pop("goals")), r"goals: required key missing"),
    (sounding(lambda d: d.update(variables=[])), r"variables: must be a non-empty list"),
    (sounding(lambda d: d.update(base="nowhere.json")), r"base: base parameter file .*nowhere"
                                                        r"\.json not found"),
    (variable(path=["stage1", "thrust", "Isp coeficient[-]"]),
     r'variables\[0\]\.path: \["stage1", "thrust", "Isp coeficient\[-\]"\]: key not in the base '
     r'parameter file nor read with a default; the keys there: "Isp coefficient\[-\]", '),
    (variable(path=["wind", "const wind[m/s,deg]", 2]), r", 2\]: no such array element"),
    (variable(path=["stage1", "thrust"]), r'"thrust"\]: the base parameter file holds \{'),
    (variable(path=["name(str)"]), r'holds "sounding" here, not a number'),
    (variable(path="stage1/thrust"), r"path: must be a list of keys"),
    (variable(lower=1.2, upper=0.9), r"variables\[0\]: lower must be below upper"),
    (variable(start=1.3), r"the start 1\.3 lies outside the bounds \[0\.9, 1\.2\]$"),
    (sounding(lambda d: (d["variables"][0].pop("start"), d["variables"][0].update(lower=1.01))),
     r"the start 1 lies outside the bounds \[1\.01, 1\.2\] \(the start is the base file's"),
    (variable(step=0), r"variables\[0\]\.step: must be above 0"),
    (sounding(lambda d: d["variables"].append(dict(d["variables"][0]))),
     r"variables\[1\]: stage1/thrust/Isp coefficient\[-\] is already a variable"),
    (goal(flight="stage 2"), r'goals\[0\]\.flight: "stage 2" is not a flight of the vehicle '
                             r"\(it flies stage 1\)"),
    (goal(flight=["stage 1"]), r'goals\[0\]\.flight: \["stage 1"\] is not a flight'),
    (goal(quantity="apogee.altitude_km"), r'apogee has no field "altitude_km" \(it has time_s'),
    (goal(quantity="apogees.altitude_m"), r'the report has no "apogees" \(it has start, end, '),
    (goal(quantity="jettison.time_s"), r"stage 1 has no jettison event in the base"),
    (launcher_goal(flight="stage 2 dumping product", quantity="burnout.time_s"),
     r"a dumping product has no engine"),
    (goal(tolerance=0), r"goals\[0\]\.tolerance: must be above 0"),
    (goal(tolerance=1e-300), r"goals\[0\]\.tolerance: 1e-300 is below what a flight can be "
                             r"steered to \(1\.2e-07, 1e-12 of the target or of 1\)"),
    (goal(target="120 km"), r"goals\[0\]\.target: must be a number"),
    (sounding(lambda d: d["goals"].append(dict(d["goals"][0], target=110000))),
     r"goals\[1\]: stage 1 apogee\.altitude_m is already a goal"),
    (distance(), r"goals\[0\]\.from: a distance_km goal needs the point as \[latitude, "),
    (distance(**{"from": [95, 140]}), r"from: a distance_km goal needs the point"),
    (distance(**{"from": [39.7, 140.3], "target": 0}), r"goals\[0\]\.target: unknown key"),
    (goal(**{"from": [39.7, 140.3]}), r"from: only a distance_km goal or limit has a point"),
    (limit(quantity="max acceleration.acceleration_g", max=9, min=1), r"either max or min"),
    (limit(quantity="distance_km", max=9), r"limits\[0\]\.from: a distance_km limit needs the point"),
    (limit(quantity="max acceleration.acceleration_g", max="9 g"), r"limits\[0\]\.max: must be"),
]


@pytest.mark.parametrize("changed, message", ERRORS)
def test_problem_errors_name_the_key_before_anything_flies(changed, message):
    with pytest.raises(ProblemError, match=message):
        problems.load(changed())


def test_the_command_gives_one_error_line_and_its_exit_status(tmp_path):
    def command(doc, *options):
        (tmp_path / "p.json").write_text(json.dumps(doc) if isinstance(doc, dict) else doc)
        return target_command(tmp_path / "p.json", "-o", tmp_path / "out", *options)

    # Refused before flying, or by the start values' flight: status 1, nothing written.
    no_orbit = goal(quantity="end.orbit.perigee_altitude_km", target=100, tolerance=1)()
    for doc, message in [(variable(start=1.3)(), "lies outside the bounds"),
                         ("{", "not valid JSON"),
                         (goal(tolerance=1e-300)(), "is below what a flight can be steered to"),
                         (no_orbit, "the flight at the start values gives no goal: stage 1 ends "
                                    "on no orbit (it comes down)")]:
        done = command(doc)
        assert done.returncode == 1 and done.stdout == ""
        assert done.stderr.startswith("ERROR: ") and done.stderr.count("\n") == 1
        assert message in done.stderr
        assert not (tmp_path / "out").exists()
    # A key given twice: a warning naming it, an error with --strict.
    twice = json.dumps(problem_file("sounding", "apogee_120km.json"))
    twice = twice.replace('"goals":', '"goals": [], "goals":', 1)
    done = command(twice, "--strict")
    assert done.returncode == 1 and done.stdout == "" and done.stderr == (
        f'ERROR: {tmp_path / "p.json"}: the problem file: key "goals" is given more than once; '
        f'the last one is read (an error with --strict)\n')
    assert not (tmp_path / "out").exists()
    with pytest.warns(DuplicateKeyWarning, match='key "goals" is given more than once'):
        problems.load(tmp_path / "p.json")
    # Usage errors: status 2.
    for options in (["--jobs", "0"], ["--max-flights", "x"], ["--unknown"]):
        assert command(problem_file("sounding", "apogee_120km.json"), *options).returncode == 2
    assert target_command().returncode == 2


def test_a_zone_limit_measures_the_impact_from_the_zone_edge(tmp_path):
    # The geodesic from a circle's centre (GeographicLib) less its radius: positive outside,
    # negative inside.
    from geographiclib.geodesic import Geodesic
    doc = problem_file("sounding", "apogee_120km.json")
    run = quorvane.fly("param_sample.json", workdir=EXAMPLES / "sounding", rows=False).summary
    end = run["flights"][0]["end"]
    centre = [end["latitude_deg"] + 0.1, end["longitude_deg"]]
    (tmp_path / "zone.geojson").write_text(json.dumps({"type": "Polygon", "coordinates": [[
        [end["longitude_deg"] - 1, end["latitude_deg"] - 1],
        [end["longitude_deg"] + 1, end["latitude_deg"] - 1],
        [end["longitude_deg"] + 1, end["latitude_deg"] + 1],
        [end["longitude_deg"] - 1, end["latitude_deg"] + 1],
        [end["longitude_deg"] - 1, end["latitude_deg"] - 1]]]}))
    doc["limits"] = [
        {"flight": "stage 1", "quantity": "zone_distance_km", "min": 0,
         "zone": {"centre": centre, "radius[km]": 5}},
        {"flight": "stage 1", "quantity": "zone_distance_km", "max": 0, "zone": "zone.geojson"}]
    problem = problems.load(doc, workdir=tmp_path)
    outside, inside = problem.limits
    expected = Geodesic.WGS84.Inverse(*centre, end["latitude_deg"],
                                      end["longitude_deg"])["s12"] / 1000 - 5
    assert outside.quantity.value(run) == pytest.approx(expected, abs=1e-9)
    assert outside.margin(outside.quantity.value(run)) > 0
    # Inside the 2 deg square, 1 deg of longitude from its nearest edges: the parallel's arc
    # N cos(lat) pi / 180 on WGS84, N the prime-vertical radius.
    lat = math.radians(end["latitude_deg"])
    n = 6378137.0 / math.sqrt(1 - 0.00669437999014 * math.sin(lat) ** 2)
    assert inside.quantity.value(run) == pytest.approx(-n * math.cos(lat) * math.pi / 180 / 1000,
                                                       abs=0.5)
    assert inside.margin(inside.quantity.value(run)) > 0
    assert "zone_distance_km of zone.geojson" in inside.quantity.label()


def test_an_iip_trace_limit_measures_the_whole_trace_from_the_zone_edge():
    """The least distance of the powered flight's vacuum impact points from a circle's edge,
    against GeographicLib over quorvane.iip's points; a search flies its rows to keep it."""
    from geographiclib.geodesic import Geodesic
    flown = quorvane.fly("param_sample.json", workdir=EXAMPLES / "sounding")
    trace = quorvane.iip(flown, land=False)[0]
    down = [(lat, lon) for lat, lon in zip(trace.latitude_deg, trace.longitude_deg)
            if math.isfinite(lat)]
    centre = [down[-1][0] + 0.05, down[-1][1] - 0.02]  # near the trace's end, off its line
    expected = min(Geodesic.WGS84.Inverse(*centre, lat, lon)["s12"] for lat, lon in down) / 1000
    doc = problem_file("sounding", "apogee_120km.json")
    doc["limits"] = [{"flight": "stage 1", "quantity": "iip_zone_distance_km", "min": 0,
                      "zone": {"centre": centre, "radius[km]": 2}}]
    problem = problems.load(doc)
    assert problem.needs_rows
    limit = problem.limits[0]
    assert limit.quantity.trace_distance(flown) == pytest.approx(expected - 2, abs=1e-6)
    solution = quorvane.target(doc)
    assert solution.success and solution.best.limit_values[0] > 0
    assert solution.run.flights[0].rows is not None


@pytest.mark.parametrize("limit, message", [
    ({"quantity": "zone_distance_km", "min": 0}, r"limits\[0\]\.zone: a zone_distance_km limit"),
    ({"quantity": "zone_distance_km", "min": 0, "zone": "none.geojson"},
     r"limits\[0\]\.zone: zone file none.geojson: No such file"),
    ({"quantity": "end.altitude_m", "min": 0, "zone": "none.geojson"},
     r"only a zone_distance_km or iip_zone_distance_km limit has a zone"),
    ({"quantity": "iip_zone_distance_km", "max": 0}, r"a iip_zone_distance_km limit needs its zone"),
])
def test_zone_limit_errors_name_the_key(limit, message):
    doc = problem_file("sounding", "apogee_120km.json")
    doc["limits"] = [{"flight": "stage 1", **limit}]
    with pytest.raises(ProblemError, match=message):
        problems.load(doc)
