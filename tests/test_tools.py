"""quorvane-plot, quorvane-kml and quorvane-report on small run directories written here (with and
without a run summary), and on a real run."""

import contextlib
import importlib.util
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import unittest.mock
import xml.etree.ElementTree as ET

from matplotlib.collections import PolyCollection
import numpy as np

import run_fixtures as fx
import quorvane
from quorvane import plot, report
from quorvane.commands import plot as plot_command
from quorvane import run as runs

BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
PLOT = BIN / "quorvane-plot"
KML = BIN / "quorvane-kml"
REPORT = BIN / "quorvane-report"
IMPORT_ENG = BIN / "quorvane-import-eng"
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
KML_NS = {"k": "http://www.opengis.net/kml/2.2"}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOPICS = ("time", "profile", "aero", "acceleration", "mass_thrust", "ground_track")


def write_files(directory):
    """The trajectory files of a run "demo": stage 1 falls back to the ground at 99 s, stage 2
    ends high at 150 s, and the part stage 1 jettisoned at 30 s comes down at 80 s."""
    output = directory / "output"
    output.mkdir(parents=True)
    (output / "demo_dynamics_1.csv").write_text(fx.trajectory(
        range(0, 100), lambda t: 4 * t * (100 - t) + 10, lambda t: -(400 - 8 * t), 30.0, 130.0))
    (output / "demo_dynamics_2.csv").write_text(fx.trajectory(
        range(50, 151), lambda t: 2e5 + 1000 * (t - 50), lambda t: -1000.0, 30.55, 131.15))
    (output / "demo_dynamics_1_dump.csv").write_text(fx.trajectory(
        range(30, 81), lambda t: 10 + 1050 * (80 - t), lambda t: 1050.0, 30.33, 130.69))
    return output


# The impacts the demo summary states: at the ground crossing, after each flight's last row.
STAGE1_IMPACT = (99.1, 31.0901, 132.2793)
DUMP_IMPACT = (80.009, 31.21, 132.53)


def demo_summary(stage2=True):
    """The summary of the demo run; without stage 2 when the run did not fly it."""
    flights = [fx.flight(
        "stage 1", 1, "output/demo_dynamics_1.csv", 100, fx.state(0, 10, 30.0, 130.0),
        [fx.event("burn start", 0, 10, 30.0, 130.0),
         fx.event("burnout", 30, 8410, 30.33, 130.69, mass=940.0),
         fx.event("max dynamic pressure", 40, 9610, 30.44, 130.92,
                  dynamic_pressure_Pa=4000.0, mach=0.4),
         fx.event("apogee", 50, 10010, 30.55, 131.15, downrange=75000.0)],
        fx.impact(STAGE1_IMPACT[0], *STAGE1_IMPACT[1:], 148650.0, path_angle=-63.25))]
    if stage2:
        flights.append(fx.flight(
            "stage 2", 2, "output/demo_dynamics_2.csv", 101, fx.state(50, 10010, 30.55, 131.15),
            [], fx.airborne(150, 300010, 32.2, 134.6, fx.orbit(267.0, 299.0))))
    flights.append(fx.flight(
        "stage 1 dumping product", 1, "output/demo_dynamics_1_dump.csv", 51,
        fx.state(30, 52510, 30.66, 131.38), [],
        fx.impact(DUMP_IMPACT[0], *DUMP_IMPACT[1:], 120013.5), kind="dumping product"))
    return fx.summary("demo", flights)


def rows(path):
    """The rows of a trajectory file as dicts of floats."""
    lines = path.read_text().splitlines()
    names = lines[0].split(",")
    return [dict(zip(names, map(float, line.rstrip(",").split(",")))) for line in lines[1:]]


def triples(text):
    return [tuple(map(float, point.split(","))) for point in text.split()]


def lon_lat_alt(row):
    return (row["lon(deg)"], row["lat(deg)"], row["altitude(m)"])


def run(command, *arguments):
    return subprocess.run([str(command), *map(str, arguments)], capture_output=True, text=True)


def kml_tracks_and_points(path):
    """({track name: (description, coordinates)}, {point name: coordinates}) of a KML file."""
    document = ET.parse(path).getroot().find("k:Document", KML_NS)
    tracks = {p.findtext("k:name", namespaces=KML_NS):
              (p.findtext("k:description", namespaces=KML_NS),
               triples(p.findtext("k:LineString/k:coordinates", namespaces=KML_NS)))
              for p in document.iterfind(".//k:Placemark[k:LineString]", KML_NS)}
    points = {p.findtext("k:name", namespaces=KML_NS):
              triples(p.findtext("k:Point/k:coordinates", namespaces=KML_NS))[0]
              for p in document.iterfind(".//k:Placemark[k:Point]", KML_NS)}
    return tracks, points


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_tools_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def test_plot_draws_every_figure_as_png_and_svg(self):
        output = write_files(self.dir)
        fx.write_summary(output, demo_summary())
        result = run(PLOT, self.dir, "--svg")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        expected = {f"demo_{topic}{suffix}" for topic in TOPICS for suffix in (".png", ".svg")}
        self.assertEqual({p.name for p in output.iterdir() if p.suffix in (".png", ".svg")},
                         expected)
        self.assertEqual(len(result.stdout.splitlines()), len(expected))
        for topic in TOPICS:
            self.assertEqual((output / f"demo_{topic}.png").read_bytes()[:8], PNG_SIGNATURE)
            root = ET.parse(output / f"demo_{topic}.svg").getroot()
            self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")

        # Without --svg, PNG only, into the directory asked for.
        figures = self.dir / "figures"
        self.assertEqual(run(PLOT, output, "-o", figures).returncode, 0)
        self.assertEqual(sorted(p.name for p in figures.iterdir()),
                         sorted(f"demo_{topic}.png" for topic in TOPICS))

    def test_kml_takes_flights_impacts_and_orbit_from_the_summary(self):
        output = write_files(self.dir)
        # This run did not fly stage 2: the stage-2 file and a stage-3 file are an earlier
        # run's, and are left out.
        fx.write_summary(output, demo_summary(stage2=False))
        shutil.copy(output / "demo_dynamics_2.csv", output / "demo_dynamics_3.csv")
        result = run(KML, self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        tracks, points = kml_tracks_and_points(output / "demo.kml")
        self.assertEqual(list(tracks), ["stage 1", "stage 1 dumping product"])
        for label, file in (("stage 1", "demo_dynamics_1.csv"),
                            ("stage 1 dumping product", "demo_dynamics_1_dump.csv")):
            self.assertEqual(tracks[label][1], [lon_lat_alt(r) for r in rows(output / file)])
        self.assertEqual(points, {
            "launch site": lon_lat_alt(rows(output / "demo_dynamics_1.csv")[0]),
            "stage 1 impact": (STAGE1_IMPACT[2], STAGE1_IMPACT[1], 0.0),
            "stage 1 dumping product impact": (DUMP_IMPACT[2], DUMP_IMPACT[1], 0.0),
        })
        self.assertEqual([r.label for r in runs.read_run(self.dir).flights],
                         ["stage 1", "stage 1 dumping product"])

        # With stage 2 flown, its track is drawn and ends in orbit, with no impact point.
        fx.write_summary(output, demo_summary())
        self.assertEqual(run(KML, output).returncode, 0)
        tracks, points = kml_tracks_and_points(output / "demo.kml")
        self.assertEqual(list(tracks), ["stage 1", "stage 2", "stage 1 dumping product"])
        self.assertIn("orbit 267 x 299 km", tracks["stage 2"][0])
        self.assertNotIn("stage 2 impact", points)

    def test_without_a_summary_every_file_is_read_and_a_line_says_so(self):
        output = write_files(self.dir)
        result = run(KML, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stderr.splitlines()), 1)
        self.assertIn(f"{output}: no run summary (demo_summary.json)", result.stderr)
        tracks, points = kml_tracks_and_points(output / "demo.kml")
        self.assertEqual(set(tracks), {"stage 1", "stage 2", "stage 1 dumping product"})
        # Impacts at the last row of a flight that was falling to the ground; stage 2 ends
        # climbing at 150 s: no impact point.
        self.assertEqual(points, {
            "launch site": lon_lat_alt(rows(output / "demo_dynamics_1.csv")[0]),
            "stage 1 impact": lon_lat_alt(rows(output / "demo_dynamics_1.csv")[-1]),
            "stage 1 dumping product impact": lon_lat_alt(
                rows(output / "demo_dynamics_1_dump.csv")[-1]),
        })
        self.assertIn("no run summary", run(PLOT, self.dir).stderr)

    def test_bad_run_directories_give_one_line_naming_the_file(self):
        table = "time[s],thrust vac[N]\n0,1000\n"
        good = fx.trajectory(range(3), lambda t: 10.0, lambda t: -1.0, 30.0, 130.0)
        end = fx.airborne(2, 10, 30.0, 130.0)

        def summary(file="output/t_dynamics_1.csv", rows=3, **change):
            doc = fx.summary("t", [fx.flight("stage 1", 1, file, rows, fx.state(0, 10, 30, 130),
                                             [], end)])
            doc.update(change)
            return json.dumps(doc)

        # (case, files under output/ or None for no directory, path the message names, says)
        cases = [
            ("missing directory", None, "run", "no such directory"),
            ("no trajectory files", {"notes.txt": "x"}, "", "no trajectory files"),
            ("wrong header", {"t_dynamics_1.csv": table}, "output/t_dynamics_1.csv",
             "not a trajectory file"),
            ("empty file", {"t_dynamics_1.csv": ""}, "output/t_dynamics_1.csv", "empty file"),
            ("header only", {"t_dynamics_1.csv": fx.HEADER}, "output/t_dynamics_1.csv",
             "no data rows"),
            ("short row", {"t_dynamics_1.csv": fx.HEADER + "1,2,3,\n"},
             "output/t_dynamics_1.csv", "unreadable row"),
            ("two runs", {"a_dynamics_1.csv": fx.HEADER, "b_dynamics_1.csv": fx.HEADER},
             "output", "trajectory files of several runs"),
        ]
        # Summaries are read by the code both commands share: the map command reads them here.
        summary_cases = [
            ("summary not JSON", {"t_summary.json": "{"}, "output/t_summary.json",
             "not a run summary, invalid JSON"),
            ("summary field missing", {"t_summary.json": summary(flights=[{"name": "x"}])},
             "output/t_summary.json", "not a run summary: flights[0].kind is missing"),
            ("summary of a wrong type", {"t_summary.json": summary(status="fine")},
             "output/t_summary.json", 'not a run summary: status must be "ok" or "error"'),
            ("listed file missing", {"t_summary.json": summary()}, "output/t_dynamics_1.csv",
             "cannot read"),
            ("listed file of another run", {"t_summary.json": summary(rows=7),
                                            "t_dynamics_1.csv": good},
             "output/t_dynamics_1.csv", "3 rows where the run summary"),
            ("no rows at all", {"t_summary.json": summary(file=None)}, "output/t_summary.json",
             "the run wrote no trajectory rows"),
            ("two summaries", {"a_summary.json": "{}", "b_summary.json": "{}"}, "output",
             "summaries of several runs (a, b)"),
        ]
        for command, cases in ((PLOT, cases), (KML, cases + summary_cases)):
            for case, files, named, says in cases:
                with self.subTest(command=command.name, case=case):
                    run_dir = self.dir / command.name / case
                    if files is not None:
                        (run_dir / "output").mkdir(parents=True)
                        for name, text in files.items():
                            (run_dir / "output" / name).write_text(text)
                    result = run(command, run_dir / "run" if files is None else run_dir)
                    self.assertNotEqual(result.returncode, 0)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertIn(f"{run_dir / named}: {says}", result.stderr)


# A hand-made motor in the RASP .eng format: comments, the header, a curve that starts after 0 s.
# Its total impulse along straight lines, from (0, 0): 0.25 + 1.65 + 8 + 2 = 11.9 N s.
ENG_MOTOR = """; Test motor T12, for the tests only.
;   name diameter length delays propellant total maker
T12 24 95 3-5-P 0.0150 0.0420 Quorvane Test
0.05 10.0
0.20 12.0   ; the peak
1.00 8.0
1.50 0.0
"""


class ImportEngTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_eng_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def import_eng(self, text, *options):
        (self.dir / "T12.eng").write_text(text)
        return subprocess.run([str(IMPORT_ENG), "T12.eng", *options], capture_output=True,
                              text=True, cwd=self.dir)

    def test_thrust_table_and_keys(self):
        result = self.import_eng(ENG_MOTOR)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual((self.dir / "T12.csv").read_text(),
                         "time[s],thrust vac[N],nozzle_exhaust_pressure[Pa]\n"
                         "0.0,0.0,0\n0.05,10.0,0\n0.2,12.0,0\n1.0,8.0,0\n1.5,0.0,0\n")
        doc = json.loads(result.stdout)
        motor, thrust = doc["motor"], doc["stage"]["thrust"]
        self.assertEqual((motor["name"], motor["manufacturer"], motor["delays"]),
                         ("T12", "Quorvane Test", "3-5-P"))
        self.assertAlmostEqual(motor["total impulse[N s]"], 11.9, places=12)
        self.assertEqual(doc["stage"]["mass initial[kg]"], 0.042)
        self.assertEqual(thrust["thrust vac file name(str)"], "T12.csv")
        self.assertEqual(thrust["burn end time(time of each stage)[s]"], 1.5)
        self.assertAlmostEqual(thrust["const Isp vac[s]"], 11.9 / (0.015 * 9.80665), places=10)
        self.assertEqual(thrust["throat diameter[m]"], 0.0)

        # A file of several motors needs --motor, and -o names the table.
        two = ENG_MOTOR + ENG_MOTOR.replace("T12 24", "T13 24").replace("10.0", "20.0")
        result = self.import_eng(two, "--motor", "T13", "-o", "t13.csv")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("0.05,20.0,0\n", (self.dir / "t13.csv").read_text())
        self.assertEqual(json.loads(result.stdout)["motor"]["name"], "T13")

    def test_bad_motor_files_give_one_line_naming_the_place(self):
        header = "T12 24 95 3 0.015 0.042 Test\n"
        cases = [
            ("no header", "0.1 5\n", "line 1: a motor's header needs 7 fields"),
            ("thrust not a number", header + "0.1 five\n", "line 2: the thrust 'five' is not"),
            ("times not increasing", header + "0.5 3\n0.5 2\n0.7 0\n",
             "line 3: the times must increase"),
            ("no burnout", header + "0.5 3\n" + header.replace("T12", "T13") + "0.5 0\n",
             "line 2: the thrust curve of motor T12 ends at 3 N (0.5 s), not at 0"),
            ("no curve", header, "line 1: motor T12 has no thrust curve"),
            ("propellant above the total", "T12 24 95 3 0.05 0.042 Test\n0.5 0\n",
             "line 1: the total mass must not be below the propellant mass"),
            ("several motors", header + "0.5 0\n" + header.replace("T12", "T13") + "0.5 0\n",
             "several motors (T12, T13); choose one with --motor"),
        ]
        for case, text, says in cases:
            with self.subTest(case=case):
                result = self.import_eng(text)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"ERROR: T12.eng: {says}", result.stderr)
                self.assertFalse((self.dir / "T12.csv").exists())
        missing = subprocess.run([str(IMPORT_ENG), "none.eng"], capture_output=True, text=True,
                                 cwd=self.dir)
        self.assertEqual(missing.returncode, 1)
        self.assertIn("none.eng: cannot read", missing.stderr)

    @unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                         "QUORVANE_EXE names no simulator")
    def test_the_simulator_burns_the_propellant_mass_along_the_curve(self):
        result = self.import_eng(ENG_MOTOR)
        self.assertEqual(result.returncode, 0, result.stderr)
        keys = json.loads(result.stdout)["stage"]
        parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
        parameters["name(str)"] = "motor"
        parameters["calculate condition"].update({"end time[s]": 3.0,
                                                  "time step for output[s]": 0.05})
        stage = parameters["stage1"]
        stage["mass initial[kg]"] = keys["mass initial[kg]"] + 0.08  # an airframe of 80 g
        stage["thrust"].update(keys["thrust"])
        del stage["thrust"]["propellant mass[kg]"]  # the sounding rocket's, not the motor's
        stage["aero"].update({"body diameter[m]": 0.024, "axial coefficient file exist?(bool)":
                              False, "const normal coefficient[-]": 0.0})
        stage["attitude"]["const elevation[deg]"] = 85.0
        (self.dir / "param_sample.json").write_text(json.dumps(parameters))
        flown = subprocess.run([os.environ["QUORVANE_EXE"], "param_sample.json"], cwd=self.dir,
                               capture_output=True, text=True)
        self.assertEqual(flown.returncode, 0, flown.stdout + flown.stderr)
        table = {round(r["time(s)"], 6): r for r in rows(self.dir / "output/motor_dynamics_1.csv")}
        # The thrust flown is the curve at every altitude (no exit area), and the burn ends at
        # the curve's end with exactly the propellant mass burnt.
        self.assertAlmostEqual(table[0.2]["thrust(N)"], 12.0, places=6)
        self.assertAlmostEqual(table[0.6]["thrust(N)"], 10.0, places=6)
        self.assertEqual([table[t]["is_powered(1=powered 0=free)"] for t in (1.45, 1.5, 1.55)],
                         [1, 0, 0])
        self.assertAlmostEqual(table[1.5]["mass(kg)"], 0.08 + 0.042 - 0.015, places=7)
        self.assertGreater(max(r["altitude(m)"] for r in table.values()), 50)


class CommandLineTest(unittest.TestCase):
    def test_help_version_and_usage_errors(self):
        # Every Python command built, also those whose one argument is required.
        commands = sorted(BIN.iterdir())
        self.assertLessEqual({"quorvane-mc", "quorvane-target", "quorvane-python", PLOT.name},
                             {p.name for p in commands})
        for command in commands:
            with self.subTest(command=command.name):
                helped = run(command, "--help")
                self.assertEqual((helped.returncode, helped.stderr), (0, ""))
                self.assertTrue(helped.stdout.startswith(f"usage: {command.name} "))
                self.assertIn("--version", helped.stdout)
                version = run(command, "--version")
                self.assertEqual((version.returncode, version.stdout, version.stderr),
                                 (0, f"{command.name} {quorvane.__version__}\n", ""))
                wrong = run(command, "--no-such-option", self.dir)
                self.assertEqual((wrong.returncode, wrong.stdout), (2, ""))
                if command.name != "quorvane-python":  # whose other arguments go to python3
                    self.assertTrue(wrong.stderr.startswith(f"usage: {command.name} "))

    @unittest.skipUnless(importlib.util.find_spec("quorvane._core"),
                         "flies in process: the compiled simulator is not built here")
    def test_a_warning_of_the_load_is_the_simulators_line_once(self):
        # A typo in the base file of a search and of a campaign: each command prints the
        # simulator's own warning line, once, not Python's form with its place in the package.
        sounding = EXAMPLES / "sounding"
        shutil.copy(sounding / "CA_sounding.csv", self.dir)
        doc = json.loads((sounding / "param_sample.json").read_text())
        doc["stage1"]["thrust"]["thrust coeficient[-]"] = 1.0
        (self.dir / "typo.json").write_text(json.dumps(doc))
        problem = json.loads((sounding / "apogee_120km.json").read_text())
        campaign = json.loads((sounding / "campaign.json").read_text())
        for name, doc in (("problem", problem), ("campaign", campaign)):
            doc["base"] = "typo.json"
            (self.dir / f"{name}.json").write_text(json.dumps(doc))
        line = ('warning: stage 1: unknown key "thrust" > "thrust coeficient[-]"; did you '
                'mean "thrust coefficient[-]"?\n')
        for command, options in (("quorvane-target", ()), ("quorvane-mc", ("-n", "4"))):
            with self.subTest(command=command):
                done = run(BIN / command, self.dir / ("problem.json" if command.endswith("target")
                                                     else "campaign.json"),
                           "-o", self.dir / command, "-q", *options)
                self.assertEqual(done.stderr, line)

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_cli_"))
        self.addCleanup(shutil.rmtree, self.dir)


class FiguresTest(unittest.TestCase):
    """The figures drawn in process, looked at through matplotlib's objects."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_figures_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def flights(self, around=False):
        """The demo run's flights; `around`: stage 2 flies on around the Earth, its downrange
        (the great-circle distance) growing to 19 000 km and falling back to 15 000 km."""
        run_dir = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
        fx.write_summary(write_files(run_dir), demo_summary())
        flights = runs.read_run(run_dir).flights
        if around:
            stage2 = flights[1]
            stage2.columns = dict(stage2.columns)
            t = stage2["time(s)"]
            stage2.columns["downrange(m)"] = 1.9e7 - 4e6 * ((t - 100) / 50) ** 2
        return flights

    def test_profile_shows_the_ascent_against_downrange_and_marks_impacts_whole(self):
        for around in (False, True):
            with self.subTest(around=around):
                ax = plot.profile(self.flights(around), "demo").axes[0]
                self.assertEqual(ax.get_xlabel(), "downrange [km]")
                crosses = [line for line in ax.lines
                           if line.get_marker() == "x" and len(line.get_xdata())]
                self.assertEqual(len(crosses), 2)  # stage 1 and the dumping product
                self.assertFalse(any(line.get_clip_on() for line in crosses))
                # The view spans stage 1's whole flight (148.5 km), the demo's engines being
                # off from 30 s on; stage 2 runs on beyond it.
                self.assertAlmostEqual(ax.get_xlim()[1], 148.5 * 1.05)
                stage2 = next(line for line in ax.lines if line.get_label() == "stage 2 (orbit "
                                                                                "267 x 299 km)")
                # A flight around the Earth is drawn up to its farthest point (at 100 s).
                self.assertEqual(len(stage2.get_xdata()), 51 if around else 101)

    def test_time_panels_draw_round_off_as_zero_and_spread_thrust_on_a_log_scale(self):
        flights = self.flights()
        flights[1].columns = dict(flights[1].columns, **{"thrust(N)": 1e2 + 0 * flights[1][
            "time(s)"]})
        panels = [("round-off [g]", lambda f: 1e-15 * np.sin(f["time(s)"])),
                  ("small [g]", lambda f: 1e-3 * np.sin(f["time(s)"])),
                  plot.Panel("thrust [N]", lambda f: f["thrust(N)"], log_when_spread=True),
                  plot.Panel("mass [kg]", lambda f: f["mass(kg)"], log_when_spread=True)]
        axes = plot.time_panels(flights, "demo", panels).axes
        self.assertEqual([ax.get_yscale() for ax in axes], ["linear", "linear", "log", "linear"])
        self.assertTrue(all(np.all(line.get_ydata() == 0) for line in axes[0].lines))
        self.assertIn("round-off", " ".join(t.get_text() for t in axes[0].texts))
        self.assertFalse(axes[1].texts)
        self.assertEqual(axes[0].get_ylim(), (-1, 1))
        # Stage 1's 20 kN against stage 2's 100 N: more than 30 times apart.
        self.assertGreater(np.ptp(axes[1].lines[0].get_ydata()), 0)

    def test_ground_track_on_the_natural_earth_land(self):
        ax = plot.ground_track(self.flights(), "demo").axes[0]
        land = [c for c in ax.collections if isinstance(c, PolyCollection)]
        self.assertEqual(len(land), 1)
        paths = land[0].get_paths()
        self.assertGreater(len(paths), 150)

        def on_land(lon, lat):
            return any(path.contains_point((lon, lat)) for path in paths)

        # Inland Australia, Sahara, Siberia; the middle of the Pacific and Atlantic oceans.
        self.assertTrue(all(map(on_land, (134, 10, 100), (-25, 23, 60))))
        self.assertFalse(any(map(on_land, (-150, -30), (0, 30))))
        # The crosses of the impacts and the launch site's star are drawn whole.
        marks = [line for line in ax.lines if line.get_marker() in ("x", "*")
                 and len(line.get_xdata())]
        self.assertEqual(len(marks), 3)
        self.assertFalse(any(line.get_clip_on() for line in marks))
        # Each track is drawn narrower than and above the one before: stage 1 shows under the
        # others where they share its path.
        tracks = [next(line for line in ax.lines if line.get_label() == plot.legend_label(f))
                  for f in self.flights()]
        self.assertEqual(sorted(tracks, key=lambda line: -line.get_linewidth()), tracks)
        self.assertEqual(sorted(tracks, key=lambda line: line.get_zorder()), tracks)

        # Without the shapes the map is the graticule alone, and the command says so.
        with unittest.mock.patch("importlib.util.find_spec", return_value=None):
            plot.land.cache_clear()
            self.addCleanup(plot.land.cache_clear)
            ax = plot.ground_track(self.flights(), "demo").axes[0]
            self.assertFalse([c for c in ax.collections if isinstance(c, PolyCollection)])
            self.assertTrue(all(line.get_visible() for line in ax.get_xgridlines()))
            run_dir = pathlib.Path(tempfile.mkdtemp(dir=self.dir))
            write_files(run_dir)
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(io.StringIO()):
                self.assertEqual(plot_command.main([str(run_dir)]), 0)
            self.assertIn("quorvane-plot: no coastlines", stderr.getvalue())


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_report_"))
        self.addCleanup(shutil.rmtree, self.dir)
        (self.dir / "output").mkdir()

    def test_ascent_maxima_and_an_event_of_a_later_version(self):
        doc = demo_summary(stage2=False)
        doc["flights"][0]["events"] += [
            fx.event("ascent max dynamic pressure", 20, 5000, 30.2, 130.5,
                     dynamic_pressure_Pa=3500.0, mach=0.9),
            fx.event("ascent max acceleration", 29.9, 8400, 30.33, 130.69, acceleration_g=4.25),
            fx.event("a later event", 45, 9900, 30.5, 131.0)]
        fx.write_summary(self.dir / "output", doc)
        result = run(REPORT, self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        rows = {line[2:20].rstrip(): line[20:].split() for line in result.stdout.splitlines()
                if line.startswith("  ") and line[2] != " "}
        self.assertEqual(rows["ascent max Q"][0], "20.000")
        self.assertEqual(rows["ascent max Q"][-4:], ["3.50", "kPa,", "Mach", "0.90"])
        self.assertEqual(rows["ascent max accel"][-2:], ["4.25", "g"])
        self.assertEqual(rows["a later event"][:2], ["45.000", "9.900"])

    def test_report_shows_every_event_and_the_end_of_each_flight(self):
        path = fx.write_summary(self.dir / "output", demo_summary())
        result = run(REPORT, self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], "demo: param_sample.json, quorvane 0.40, ok, 12 ms")
        self.assertEqual(lines[1], "max altitude 300470 m, max downrange 36064 m")
        self.assertLessEqual(max(map(len, lines)), 120)

        def row(label):
            line = next(line for line in lines if line.startswith(f"  {label}  "))
            return line[len(label) + 2:].split()

        self.assertIn("stage 1: output/demo_dynamics_1.csv, 100 rows", lines)
        self.assertIn("stage 2: output/demo_dynamics_2.csv, 101 rows", lines)
        # Values in the units of the header, events in the order flown.
        self.assertEqual(lines[4].split(), ["event", "t", "alt", "lat", "lon", "range", "v",
                                            "v", "rel", "mass"])
        self.assertEqual(lines[5].split(), ["[s]", "[km]", "[deg]", "[deg]", "[km]", "[m/s]",
                                            "[m/s]", "[kg]"])
        self.assertEqual(row("burnout")[:2], ["30.000", "8.410"])
        self.assertEqual(row("max Q")[-4:], ["4.00", "kPa,", "Mach", "0.40"])
        self.assertEqual(row("apogee"), ["50.000", "10.010", "30.55000", "131.15000", "75.000",
                                         "400.0", "350.0", "900.0"])
        self.assertEqual(row("impact")[:3], ["99.100", "0.000", "31.09010"])
        self.assertEqual(row("impact")[-3:], ["angle", "-63.25", "deg"])
        labels = [line.split()[0] for line in lines[6:12]]
        self.assertEqual(labels, ["start", "burn", "burnout", "max", "apogee", "impact"])
        # Stage 2 ends airborne, on its orbit.
        self.assertEqual(row("end, airborne")[:2], ["150.000", "300.010"])
        orbit = next(k for k, line in enumerate(lines) if line.startswith("  orbit "))
        self.assertEqual(lines[orbit], "  orbit 267 x 299 km: a 6661.137 km, e 0.002402, "
                                       "i 39.1155 deg, RAAN 43.0662 deg,")
        self.assertEqual(lines[orbit + 1], "    argument of perigee 351.0312 deg, true anomaly "
                                           "130.0800 deg")

        # --json passes the file through unchanged.
        passed = subprocess.run([str(REPORT), "--json", str(self.dir / "output")],
                                capture_output=True)
        self.assertEqual((passed.returncode, passed.stdout), (0, path.read_bytes()))

    def test_a_failed_run_and_a_folder_without_summary(self):
        # A run that fails as its first flight begins states that flight's start as {} and its
        # end as null.
        failed = dict(fx.flight("stage 1", 1, "output/bad_dynamics_1.csv", 0, {}, [], None))
        doc = fx.summary("bad", [failed], status="error",
                         error='stage 1: cannot open trajectory file "output/bad_dynamics_1.csv"',
                         max_altitude=0)
        fx.write_summary(self.dir / "output", doc)
        result = run(REPORT, self.dir / "output")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0], 'bad: param_sample.json, quorvane 0.40, ERROR: stage 1: cannot '
                                   'open trajectory file "output/bad_dynamics_1.csv", 12 ms')
        self.assertEqual(lines[-len(report.LEGEND) - 2].split(), ["end,", "error"] + ["-"] * 8)

        empty = self.dir / "empty"
        empty.mkdir()
        for options in ([empty], ["--json", empty], ["--name", "other", self.dir]):
            with self.subTest(options=options):
                result = run(REPORT, *options)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "")
                self.assertEqual(len(result.stderr.splitlines()), 1)
                self.assertIn("no run summary", result.stderr)


@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "QUORVANE_EXE names no simulator")
class RealRunTest(unittest.TestCase):
    """The sounding rocket example flown by the simulator: the tools read its files."""

    def test_sounding_rocket_impact_matches_the_simulator(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_tools_run_"))
        self.addCleanup(shutil.rmtree, work)
        examples = pathlib.Path(os.environ["QUORVANE_EXAMPLES"])
        shutil.copytree(examples / "sounding", work / "sounding")
        run_dir = work / "sounding"
        (run_dir / "output").mkdir(exist_ok=True)
        flown = subprocess.run([os.environ["QUORVANE_EXE"], "param_sample.json"], cwd=run_dir,
                               capture_output=True, text=True)
        self.assertEqual(flown.returncode, 0, flown.stdout + flown.stderr)

        self.assertEqual(run(PLOT, run_dir).returncode, 0)
        for topic in TOPICS:
            png = run_dir / "output" / f"sounding_{topic}.png"
            self.assertEqual(png.read_bytes()[:8], PNG_SIGNATURE)
        self.assertEqual(run(KML, run_dir).returncode, 0)
        _, points = kml_tracks_and_points(run_dir / "output" / "sounding.kml")
        lon, lat, _ = points["stage 1 impact"]
        # The console line gives the first point found below the ground; the summary the
        # crossing itself.
        line = next(line for line in flown.stdout.replace("\r", "\n").splitlines()
                    if "stage impact point" in line)
        console_lat, console_lon = map(float, line.split("\t")[1:3])
        self.assertAlmostEqual(lat, console_lat, delta=0.01)
        self.assertAlmostEqual(lon, console_lon, delta=0.01)

        report = run(REPORT, run_dir)
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertTrue(report.stdout.startswith("sounding: param_sample.json, quorvane 0.40, ok"))
        for label in ("start", "burnout", "apogee", "max Q", "ascent max Q", "ascent max accel",
                      "impact"):
            self.assertIn(f"\n  {label} ", report.stdout)

    def test_a_variant_in_its_own_folder_keeps_the_base_run(self):
        """--output and --name: the variant's files go where they are told, the base run's stay,
        and the tools read the variant from its folder."""
        work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_tools_variant_"))
        self.addCleanup(shutil.rmtree, work)
        shutil.copytree(pathlib.Path(os.environ["QUORVANE_EXAMPLES"]) / "sounding",
                        work / "sounding", ignore=shutil.ignore_patterns("output"))
        run_dir = work / "sounding"

        def fly(*options):
            flown = subprocess.run([os.environ["QUORVANE_EXE"], *options, "param_sample.json"],
                                   cwd=run_dir, capture_output=True, text=True)
            self.assertEqual(flown.returncode, 0, flown.stdout + flown.stderr)

        fly()
        base = (run_dir / "output" / "sounding_summary.json").read_text()
        fly("--name", "variant")
        fly("--output", "runs/heavy", "--name=heavy")
        self.assertEqual((run_dir / "output" / "sounding_summary.json").read_text(), base)
        variant = json.loads((run_dir / "output" / "variant_summary.json").read_text())
        self.assertEqual((variant["name"], variant["files"]),
                         ("variant", ["output/variant_dynamics_1.csv"]))
        heavy = json.loads((run_dir / "runs" / "heavy" / "heavy_summary.json").read_text())
        self.assertEqual(heavy["files"], ["heavy/heavy_dynamics_1.csv"])
        self.assertEqual(sorted(p.name for p in (run_dir / "runs" / "heavy").iterdir()),
                         ["heavy_dynamics_1.csv", "heavy_summary.json"])

        report = run(REPORT, run_dir / "runs" / "heavy")
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertTrue(report.stdout.startswith("heavy: param_sample.json, quorvane 0.40, ok"))
        self.assertIn("stage 1: heavy/heavy_dynamics_1.csv, 3050 rows", report.stdout)
        self.assertEqual(run(KML, run_dir / "runs" / "heavy").returncode, 0)
        self.assertTrue((run_dir / "runs" / "heavy" / "heavy.kml").is_file())
        # Two runs' summaries in output/: the tools ask which.
        self.assertIn("choose one with --name", run(REPORT, run_dir).stderr)
        self.assertEqual(run(REPORT, run_dir, "--name", "variant").returncode, 0)


if __name__ == "__main__":
    unittest.main()
