"""quorvane.fly and quorvane.Vehicle against the program itself: the same rows to the last
printed digit, the same report, the same errors; overrides against an edited file; two threads
flying two vehicles at once."""

import copy
import json
import math
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest

import quorvane

EXE = os.environ.get("QUORVANE_EXE", "")
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
TRUNCATED = quorvane.COLUMNS.index("inertial velocity(m/s)")
FLAGS = (quorvane.COLUMNS.index("is_powered(1=powered 0=free)"),
         quorvane.COLUMNS.index("is_separated(1=already 0=still)"))


def printed(row):
    """A row as the program writes it: 8 significant digits, the inertial speed truncated."""
    cells = []
    for i, v in enumerate(row):
        if i == TRUNCATED:
            cells.append(str(int(math.trunc(v))))
        elif i in FLAGS:
            cells.append("1" if v else "0")
        else:
            cells.append(f"{v:.8g}")
    return ",".join(cells) + ","


def program_run(folder, parameters=None, args=(), tables=None):
    """Runs the program on a copy of an example (its parameter file replaced by `parameters`,
    `tables` {name: text} added)."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_binding_"))
    shutil.copytree(folder, work / "run", ignore=shutil.ignore_patterns("output"))
    run_dir = work / "run"
    if parameters is not None:
        (run_dir / "param_sample.json").write_text(json.dumps(parameters))
    for name, text in (tables or {}).items():
        (run_dir / name).write_text(text)
    done = subprocess.run([EXE, *args, "param_sample.json"], cwd=run_dir, capture_output=True,
                          text=True)
    return work, run_dir, done


def without_timing(summary):
    summary = copy.deepcopy(summary)
    summary.pop("processing_time_ms")
    for flight in summary["flights"]:
        flight.pop("trajectory_file")
    summary.pop("files")
    summary.pop("parameter_file")
    return summary


@pytest.mark.parametrize("example", ["sounding", "launcher"])
def test_rows_and_report_match_the_program(example):
    work, run_dir, done = program_run(EXAMPLES / example)
    try:
        assert done.returncode == 0, done.stderr
        name = json.loads((run_dir / "param_sample.json").read_text())["name(str)"]
        summary = json.loads((run_dir / "output" / f"{name}_summary.json").read_text())
        run = quorvane.fly("param_sample.json", workdir=run_dir)
        assert without_timing(run.summary) == without_timing(summary)
        for flight, stated in zip(run.flights, summary["flights"]):
            lines = (run_dir / stated["trajectory_file"]).read_text().splitlines()
            assert lines[0] == ",".join(quorvane.COLUMNS)
            assert flight.rows.shape == (len(lines) - 1, 58)
            assert [printed(r) for r in flight.rows] == lines[1:]
        # Events and maxima do not depend on keeping the rows.
        lean = quorvane.fly(json.loads((run_dir / "param_sample.json").read_text()),
                            workdir=run_dir, rows=False)
        assert without_timing(lean.summary)["flights"] == without_timing(run.summary)["flights"]
        assert lean.flights[0].rows is None
    finally:
        shutil.rmtree(work)


def test_no_trajectory_writes_the_summary_only():
    work, run_dir, done = program_run(EXAMPLES / "sounding", args=("--no-trajectory",))
    try:
        assert done.returncode == 0, done.stderr
        written = sorted(p.name for p in (run_dir / "output").iterdir())
        assert written == ["sounding_summary.json"]
        summary = json.loads((run_dir / "output" / "sounding_summary.json").read_text())
        assert summary["files"] == [] and summary["flights"][0]["trajectory_file"] is None
        assert summary["flights"][0]["rows"] == 3050
    finally:
        shutil.rmtree(work)


# A normal-force table that the sounding rocket leaves at Mach 0.5: the flight stops on the
# lookup's console line, with where it happened on standard error.
SHORT_CN_TABLE = "\n".join(",".join(["0" if r == 0 else str(0.5 * (r - 1))]
                                      + [str(5 * j if r == 0 else 0.01 * j) for j in range(14)])
                             for r in range(3)) + "\n"


@pytest.mark.parametrize("error", ["zero Isp", "2-D table left", "neutrality, constant CN"])
def test_errors_raise_the_programs_text(error):
    parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    if error == "zero Isp":
        parameters["stage1"]["thrust"]["const Isp vac[s]"] = 0.0
    elif error == "2-D table left":
        parameters["stage1"]["aero"].update({"normal coefficient file exist?(bool)": True,
                                             "normal coefficient file name(str)": "CN_short.csv"})
    else:
        parameters["stage1"]["attitude neutrality(3DoF)"] = {
            "considering neutrality?(bool)": True, "CG, Controller position file(str)": "cg.csv",
            "CP file(str)": "CN_short.csv"}
    work, run_dir, done = program_run(EXAMPLES / "sounding", parameters, tables={
        "CN_short.csv": SHORT_CN_TABLE,
        "cg.csv": "time[s],CG_pos_STA[m],Controller_pos_STA[m]\n0,3,6\n"})
    try:
        assert done.returncode == 1
        with pytest.raises(quorvane.SimulationError) as raised:
            quorvane.fly(parameters, workdir=run_dir)
        summary = json.loads((run_dir / "output" / "sounding_summary.json").read_text())
        assert raised.value.run.status == "error"
        assert raised.value.run.error == summary["error"]
        console_line = [line for line in done.stdout.replace("\r", "\n").splitlines()
                        if line.startswith("ERROR")]
        assert str(raised.value).splitlines() == console_line + done.stderr.splitlines()
    finally:
        shutil.rmtree(work)


def test_errors_of_the_load_raise_the_programs_text(tmp_path):
    parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    with pytest.raises(quorvane.SimulationError, match='parameter file "nowhere.json"'):
        quorvane.fly("nowhere.json", workdir=tmp_path)
    parameters.pop("launch")
    with pytest.raises(quorvane.SimulationError, match="launch"):
        quorvane.fly(parameters, workdir=EXAMPLES / "sounding")


def test_a_value_of_the_wrong_type_in_a_tolerant_group_raises():
    parameters = json.loads((EXAMPLES / "launcher" / "param_sample.json").read_text())
    parameters["stage1"]["stage"]["separation time[s]"] = "145"
    with pytest.raises(quorvane.SimulationError) as raised:
        quorvane.fly(parameters, workdir=EXAMPLES / "launcher")
    assert str(raised.value) == ('ERROR: stage 1: key "stage" > "separation time[s]" is a string, '
                                 'not a number')


def test_vehicle_overrides_equal_an_edited_file():
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "sounding")
    changes = {("stage1", "thrust", "thrust coefficient[-]"): 1.03,
               ("wind", "const wind[m/s,deg]", 1): 180.0}
    overridden = vehicle.fly(changes, rows=True)
    edited = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    edited["stage1"]["thrust"]["thrust coefficient[-]"] = 1.03
    edited["wind"]["const wind[m/s,deg]"][1] = 180.0
    flown = quorvane.fly(edited, workdir=EXAMPLES / "sounding")
    assert without_timing(overridden.summary) == without_timing(flown.summary)
    assert np.array_equal(overridden.flights[0].rows, flown.flights[0].rows)
    assert overridden.flights[0].end != vehicle.fly().flights[0].end
    from_the_end = vehicle.fly({("stage1", "thrust", "thrust coefficient[-]"): 1.03,
                                ("wind", "const wind[m/s,deg]", -1): 180.0})  # as Python indexes
    assert without_timing(from_the_end.summary) == without_timing(flown.summary)


# Optional keys of the loader, each with its default, and a value that changes the flight.
OPTIONAL_KEYS = {
    ("calculate condition", "variation ratio of air density[%](-100to100, default=0)"): 5.0,
    ("stage1", "thrust", "thrust coefficient[-]"): 1.03,
    ("stage1", "thrust", "Isp coefficient[-]"): 0.98,
    ("stage1", "aero", "axial multiplier[-]"): 1.1,
    ("stage1", "attitude", "elevation offset[deg]"): -1.0,
}


def test_overrides_add_the_optional_keys_a_file_omits():
    """A file without the optional keys flies as with their defaults written in; overriding
    one adds it, as writing it in would."""
    written = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    omitted = copy.deepcopy(written)
    for *group, key in OPTIONAL_KEYS:
        node = omitted
        for name in group:
            node = node[name]
        assert node.pop(key) in (0, 1)  # the example gives each its default
    vehicle = quorvane.Vehicle(omitted, workdir=EXAMPLES / "sounding")
    base = vehicle.fly()
    assert without_timing(base.summary)["flights"] == without_timing(
        quorvane.fly(written, workdir=EXAMPLES / "sounding", rows=False).summary)["flights"]
    for path, value in OPTIONAL_KEYS.items():
        edited = copy.deepcopy(written)
        node = edited
        for name in path[:-1]:
            node = node[name]
        node[path[-1]] = value
        flown = vehicle.fly({path: value})
        assert without_timing(flown.summary)["flights"] == without_timing(quorvane.fly(
            edited, workdir=EXAMPLES / "sounding", rows=False).summary)["flights"], path
        assert flown.flights[0].end != base.flights[0].end, path


@pytest.mark.parametrize("path, value, error, text", [
    # A path the file does not have and the loader does not read: the keys there.
    (("stage1", "thrust", "thrust coeficient[-]"), 1.0, KeyError,
     r'thrust coeficient.*the keys there: .*"Isp coefficient\[-\]", .*"thrust coefficient\[-\]"'),
    (("stage9", "thrust", "thrust coefficient[-]"), 1.0, KeyError,
     r'the keys there: "atmosphere", "calculate condition", "launch", "name\(str\)", "stage1", '
     r'"wind"'),
    (("stage1", "dumping products", "x"), 1.0, KeyError, r'the keys there: "aero", .*"thrust"'),
    (("wind", "const wind[m/s,deg]", 2), 1.0, KeyError, "the array there has 2 elements"),
    (("stage1", "thrust", 0), 1.0, KeyError, "an object holds keys, not indices"),
    ((), 1.0, KeyError, "no key path"),
    (("stage1", "thrust"), 1.0, KeyError, "leads to a group"),
    (("stage1", "thrust", "thrust coefficient[-]"), float("nan"), ValueError, "not a finite"),
    (("stage1", "thrust", "thrust coefficient[-]"), [1.0], TypeError, "a value must be"),
])
def test_vehicle_refuses_a_bad_override(path, value, error, text):
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "sounding")
    with pytest.raises(error, match=text):
        vehicle.fly({path: value})


# The launcher flies stage 1, stage 2 (which jettisons its fairing, then separates), stage 3 and
# the fairing: the flights wanted, and those flown only up to where a wanted one starts.
ASCENT_EVENTS = ("burn start", "burnout", "separation", "jettison", "ascent max dynamic pressure",
                 "ascent max acceleration")


# Stage 3 lit 130 s after its separation, past the apogee of its coast: its ascent goes on.
LATE_BURN = {("stage3", "thrust", "burn start time(time of each stage)[s]"): 130.0,
             ("stage3", "thrust", "burn end time(time of each stage)[s]"): 192.0}


@pytest.mark.parametrize("example, wanted, cut, overrides", [
    ("launcher", {"stage 3": "end"}, {"stage 1", "stage 2"}, {}),
    ("launcher", {"stage 2 dumping product": "end"}, {"stage 1", "stage 2"}, {}),
    ("launcher", {"stage 1": "end", "stage 2 dumping product": "end"}, {"stage 2"}, {}),
    ("launcher", {"stage 2": "end"}, {"stage 1"}, {}),
    ("launcher", {"stage 1": "end"}, set(), {}),
    # Read for their ascents alone: flown until no event of an ascent can change.
    ("launcher", {"stage 1": "ascent", "stage 3": "end"}, {"stage 2"}, {}),
    ("launcher", {"stage 3": "ascent", "stage 2 dumping product": "ascent"},
     {"stage 1", "stage 2"}, {}),
    ("launcher", {"stage 3": "ascent"}, {"stage 1", "stage 2"}, LATE_BURN),
    ("sounding", {"stage 1": "ascent"}, set(), {}),
])
def test_wanted_flights_fly_as_in_a_run_of_all_and_their_parents_up_to_their_start(
        example, wanted, cut, overrides):
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / example)
    every = vehicle.fly(overrides, rows=True)
    run = vehicle.fly(overrides, rows=True, flights=wanted)
    assert {f.name for f in run.flights} == set(wanted) | cut
    assert run.summary["flights_wanted"] == wanted and "flights_wanted" not in every.summary
    for flight in run.flights:
        whole = every.flight(flight.name)
        assert np.array_equal(flight.rows, whole.rows[:len(flight.rows)])
        if wanted.get(flight.name) == "end":
            assert flight.report == whole.report and len(flight.rows) == len(whole.rows)
            continue
        assert flight.end["kind"] == "cut" and flight.end["time_s"] < whole.end["time_s"]
        if flight.name in wanted:  # the events of its ascent, as the whole flight has them
            assert flight.events == [e for e in whole.events if e["event"] in ASCENT_EVENTS]
            continue
        # Ended at the last separation or jettison a wanted flight starts from, with the events
        # of its flight up to there but no apogee or largest value of a part of it.
        assert flight.events[-1]["event"] in ("separation", "jettison")
        assert flight.end["time_s"] == flight.events[-1]["time_s"]
        assert flight.events == [e for e in whole.events if e["time_s"] <= flight.end["time_s"]
                                 and e["event"] in ("burn start", "burnout", "separation",
                                                    "jettison")]


def test_a_list_of_flights_wants_each_to_its_end():
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "launcher")
    assert without_timing(vehicle.fly(flights=["stage 3"]).summary) == without_timing(
        vehicle.fly(flights={"stage 3": "end"}).summary)


@pytest.mark.parametrize("example, flights, error, text", [
    ("launcher", ["stage 4"], ValueError,
     r'no flight "stage 4" \(it flies stage 1, stage 2, stage 2 dumping product, stage 3\)'),
    ("launcher", ["stage 3", "stage 1 dumping product"], ValueError,
     'no flight "stage 1 dumping product"'),
    ("sounding", ["stage 2"], ValueError, r'no flight "stage 2" \(it flies stage 1\)'),
    ("sounding", {"stage 1": "apogee"}, ValueError, 'stage 1: "apogee" is neither "end" nor '
     '"ascent"'),
    ("sounding", "stage 1", TypeError, "a collection of flight names"),
    ("sounding", [1], TypeError, 'flights: 1: a flight is named by a text'),
    ("sounding", {"stage 1": None}, TypeError, 'stage 1: None: how far is "end" or "ascent"'),
])
def test_vehicle_refuses_a_flight_it_does_not_fly(example, flights, error, text):
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / example)
    with pytest.raises(error, match=text):
        vehicle.fly(flights=flights)


def launcher_attitude():
    return np.loadtxt(EXAMPLES / "launcher" / "attitude_launcher.csv", delimiter=",", skiprows=1)


def test_table_columns_in_memory_equal_an_edited_file(tmp_path):
    """Columns given to Vehicle.fly fly as the same table written to a file would, for that
    flight only; the file itself is never touched."""
    folder = tmp_path / "launcher"
    shutil.copytree(EXAMPLES / "launcher", folder)
    before = (folder / "attitude_launcher.csv").read_bytes()
    table = launcher_attitude()
    pitched = table[:, 2] - np.where(table[:, 0] > 20, 0.7, 0.0)
    vehicle = quorvane.Vehicle("param_sample.json", workdir=folder)
    plain = vehicle.fly()
    in_memory = vehicle.fly(tables={"attitude_launcher.csv": {"elevation[deg]": pitched}})
    assert (folder / "attitude_launcher.csv").read_bytes() == before
    assert without_timing(vehicle.fly().summary) == without_timing(plain.summary)
    table[:, 2] = pitched
    np.savetxt(folder / "attitude_launcher.csv", table, delimiter=",", fmt="%.17g",
               header="time[s],azimth[deg],elevation[deg]", comments="")
    edited = quorvane.fly("param_sample.json", workdir=folder)
    assert without_timing(in_memory.summary) == without_timing(edited.summary)
    assert in_memory.summary != plain.summary
    # A column of one (n x 1) is the same column.
    as_column = vehicle.fly(tables={"attitude_launcher.csv": {"elevation[deg]": pitched[:, None]}})
    assert without_timing(as_column.summary) == without_timing(in_memory.summary)


@pytest.mark.parametrize("tables, error, text", [
    ({"attitude_launcher.csv": {"elevation[deg]": launcher_attitude()[:-1, 2]}}, ValueError,
     "65 values for 66 rows"),
    ({"attitude_launcher.csv": {"pitch": launcher_attitude()[:, 2]}}, ValueError,
     r"has no column \"pitch\" \(it has time\[s\], azimth\[deg\], elevation\[deg\]\)"),
    ({"attitude_launcher.csv": {"time[s]": launcher_attitude()[::-1, 0]}}, ValueError,
     "must increase"),
    ({"attitude_launcher.csv": {"elevation[deg]": launcher_attitude()[:, 2] * np.nan}},
     ValueError, "row 0: not a finite number"),
    ({"attitude.csv": {"elevation[deg]": [1.0]}}, ValueError,
     "reads no table file \"attitude.csv\""),
    ({"CN_launcher.csv": {"mach": [1.0]}}, ValueError, "2-D table"),
    ({"attitude_launcher.csv": [1.0]}, TypeError, "tables"),
    # Values of another shape or kind are refused, not flattened, parsed or cast.
    ({"attitude_launcher.csv": {"elevation[deg]": launcher_attitude()[:, 1:]}}, ValueError,
     r"not an array of shape \(66, 2\)"),
    ({"attitude_launcher.csv": {"elevation[deg]": 80.0}}, ValueError,
     r"not an array of shape \(\)"),
    ({"attitude_launcher.csv": {"elevation[deg]": [[1.0, 2.0], [3.0]]}}, ValueError,
     "not a column of numbers"),
    ({"attitude_launcher.csv": {"elevation[deg]": ["80"] * 66}}, TypeError, "not texts"),
    ({"attitude_launcher.csv": {"elevation[deg]": launcher_attitude()[:, 2] + 0j}}, TypeError,
     "not complex numbers"),
    ({"attitude_launcher.csv": {"elevation[deg]": [True] * 66}}, TypeError,
     "not true or false"),
    ({"attitude_launcher.csv": {"elevation[deg]": [80.0] * 65 + [None]}}, TypeError,
     "not other objects"),
    ({"attitude_launcher.csv": {"time[s]": np.arange(66).astype("datetime64[s]")}}, TypeError,
     r"not dates \(datetime64\)"),
])
def test_vehicle_refuses_bad_table_columns(tables, error, text):
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "launcher")
    with pytest.raises(error, match=text):
        vehicle.fly(tables=tables)
    assert vehicle.fly().status == "ok"  # the refused columns are gone


def test_two_threads_fly_two_vehicles():
    sounding = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "sounding")
    launcher = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "launcher")
    alone = [without_timing(v.fly().summary) for v in (sounding, launcher)]
    together = [None, None]

    def fly(i, vehicle):
        together[i] = [without_timing(vehicle.fly().summary) for _ in range(3)]

    threads = [threading.Thread(target=fly, args=(i, v)) for i, v in enumerate((sounding, launcher))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(2):
        assert all(s == alone[i] for s in together[i])


def test_orbit_elements_of_a_circular_state():
    r = 6778137.0
    v = math.sqrt(398600.4418e9 / r)
    elements = quorvane.orbit([r, 0, 0], [0, v * math.cos(0.5), v * math.sin(0.5)])
    assert elements["semi_major_axis_km"] == pytest.approx(6778.137, abs=1e-6)
    assert elements["eccentricity"] == pytest.approx(0, abs=1e-7)
    assert elements["inclination_deg"] == pytest.approx(0.5 * 180 / math.pi, abs=1e-9)
    assert elements["success"]


def test_unknown_keys_warn_once_as_python_warnings():
    parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    parameters["stage1"]["thrust"]["thrust coeficient[-]"] = 1.0
    with pytest.warns(quorvane.ParameterWarning, match='did you mean "thrust coefficient'):
        run = quorvane.fly(parameters, workdir=EXAMPLES / "sounding", rows=False)
    assert run.status == "ok"


THRUST = ("stage1", "thrust", "thrust coefficient[-]")


@pytest.mark.parametrize("value", [np.float64(1.02), np.float32(1.02), np.int64(1),
                                   np.uint8(1)])
def test_numpy_scalars_override_as_the_python_numbers_they_are(value):
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "sounding")
    expected = vehicle.fly({THRUST: value.item()}).summary
    assert without_timing(vehicle.fly({THRUST: value}).summary) == without_timing(expected)


def test_an_integer_beyond_a_double_is_an_overflow_naming_the_key():
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "sounding")
    with pytest.raises(OverflowError, match=r"thrust coefficient\[-\].*too large for a double"):
        vehicle.fly({THRUST: 10 ** 400})


def test_ctrl_c_during_a_long_flight_reaches_python_within_a_second():
    parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    # 6e10 output times, allowed by the raised limit: minutes without rows, where the test
    # needs 0.3 s.
    parameters["calculate condition"]["time step for output[s]"] = 1e-8
    parameters["calculate condition"]["max output times[-](default=1e8)"] = 1e12
    vehicle = quorvane.Vehicle(parameters, workdir=EXAMPLES / "sounding")
    sent = []
    timer = threading.Timer(0.3, lambda: (sent.append(time.monotonic()),
                                          os.kill(os.getpid(), signal.SIGINT)))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        vehicle.fly()
    assert time.monotonic() - sent[0] < 1.0
    # The vehicle flies again, with its own step.
    assert vehicle.fly({("calculate condition", "time step for output[s]"): 0.1}).status == "ok"


@pytest.mark.parametrize("pos, vel", [
    ([float("nan"), 0, 0], [0, 7000, 0]),
    ([7e6, 0, 0], [0, float("inf"), 0]),
    ([1e200, 1e200, 0], [0, 7000, 0]),  # its square overflows
    ([7e6, 0, 0], [0, 1e160, 1e160]),
    ([0, 0, 0], [0, 7000, 0]),
])
def test_orbit_refuses_a_state_beyond_doubles(pos, vel):
    with pytest.raises(ValueError, match="quorvane.orbit: the state must be finite"):
        quorvane.orbit(pos, vel)
