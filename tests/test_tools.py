"""quorvane-plot and quorvane-kml on small run directories written here, and on a real run."""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
PLOT = BIN / "quorvane-plot"
KML = BIN / "quorvane-kml"
KML_NS = {"k": "http://www.opengis.net/kml/2.2"}
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
TOPICS = ("time", "profile", "aero", "acceleration", "mass_thrust", "ground_track")

COLUMNS = [
    "time(s)", "mass(kg)", "thrust(N)", "lat(deg)", "lon(deg)", "altitude(m)", "pos_ECI_X(m)",
    "pos_ECI_Y(m)", "pos_ECI_Z(m)", "vel_ECI_X(m/s)", "vel_ECI_Y(m/s)", "vel_ECI_Z(m/s)",
    "vel_NED_X(m/s)", "vel_NED_Y(m/s)", "vel_NED_Z(m/s)", "acc_ECI_X(m/s2)", "acc_ECI_Y(m/s2)",
    "acc_ECI_Z(m/s2)", "acc_Body_X(m/s)", "acc_Body_Y(m/s)", "acc_Body_Z(m/s)", "Isp(s)",
    "Mach number", "attitude_azimth(deg)", "attitude_elevation(deg)", "attack of angle alpha(deg)",
    "attack of angle beta(deg)", "all attack of angle gamma(deg)", "dynamic pressure(Pa)",
    "airforce_Body_X[N]", "airforce_Body_Y[N]", "airforce_Body_Z[N]", "thrust_Body_X[N]",
    "thrust_Body_Y[N]", "thrust_Body_Z[N]", "gimbal_angle_pitch(deg)", "gimbal_angle_yaw(deg)",
    "wind speed(m/s)", "wind direction(deg)", "downrange(m)", "IIP_lat(deg)", "IIP_lon(deg)",
    "dcmBODY2ECI_11", "dcmBODY2ECI_12", "dcmBODY2ECI_13", "dcmBODY2ECI_21", "dcmBODY2ECI_22",
    "dcmBODY2ECI_23", "dcmBODY2ECI_31", "dcmBODY2ECI_32", "dcmBODY2ECI_33",
    "inertial velocity(m/s)", "kinematic_energy_NED(J)", "loss_gravity(m/s2)",
    "loss_aerodynamics(m/s2)", "loss_thrust(m/s2)", "is_powered(1=powered 0=free)",
    "is_separated(1=already 0=still)"]
HEADER = ",".join(COLUMNS) + "\n"


def trajectory(times, altitude, descent, lat0, lon0):
    """A trajectory file's text, written as the simulator writes it (8 significant digits, a ","
    after every value); altitude(t) [m] and descent(t), the NED down speed [m/s]."""
    lines = [HEADER]
    for t in times:
        row = dict.fromkeys(COLUMNS, 0.0)
        row.update({"time(s)": t, "mass(kg)": 1000 - 2 * t, "thrust(N)": 2e4 if t < 30 else 0,
                    "lat(deg)": lat0 + 0.011 * t, "lon(deg)": lon0 + 0.023 * t,
                    "altitude(m)": altitude(t), "vel_NED_Z(m/s)": descent(t),
                    "acc_Body_X(m/s)": 20.0 if t < 30 else 0, "Mach number": 0.01 * t,
                    "dynamic pressure(Pa)": 100 * t, "downrange(m)": 1500.0 * t,
                    "IIP_lat(deg)": lat0 + 0.02 * t, "IIP_lon(deg)": lon0 + 0.04 * t,
                    "inertial velocity(m/s)": int(400 + 10 * t)})
        lines.append("".join(f"{row[c]:.8g}," for c in COLUMNS) + "\n")
    return "".join(lines)


def write_run(directory):
    """A run "demo": stage 1 falls back to the ground at 99 s, stage 2 ends high at 150 s, and
    the part stage 1 jettisoned at 30 s comes down at 80 s."""
    output = directory / "output"
    output.mkdir(parents=True)
    (output / "demo_dynamics_1.csv").write_text(trajectory(
        range(0, 100), lambda t: 4 * t * (100 - t) + 10, lambda t: -(400 - 8 * t), 30.0, 130.0))
    (output / "demo_dynamics_2.csv").write_text(trajectory(
        range(50, 151), lambda t: 2e5 + 1000 * (t - 50), lambda t: -1000.0, 30.55, 131.15))
    (output / "demo_dynamics_1_dump.csv").write_text(trajectory(
        range(30, 81), lambda t: 10 + 1050 * (80 - t), lambda t: 1050.0, 30.33, 130.69))
    return output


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


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_tools_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def test_plot_draws_every_figure_as_png_and_svg(self):
        output = write_run(self.dir)
        result = run(PLOT, self.dir, "--svg")
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = {f"demo_{topic}{suffix}" for topic in TOPICS for suffix in (".png", ".svg")}
        self.assertEqual({p.name for p in output.iterdir() if p.suffix != ".csv"}, expected)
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

    def test_kml_holds_tracks_launch_site_and_impacts_from_the_files(self):
        output = write_run(self.dir)
        result = run(KML, output)
        self.assertEqual(result.returncode, 0, result.stderr)
        root = ET.parse(output / "demo.kml").getroot()
        self.assertEqual(root.tag, "{http://www.opengis.net/kml/2.2}kml")
        document = root.find("k:Document", KML_NS)

        tracks = {p.findtext("k:name", namespaces=KML_NS): p.find("k:LineString", KML_NS)
                  for p in document.iterfind(".//k:Placemark[k:LineString]", KML_NS)}
        self.assertEqual(set(tracks), {"stage 1", "stage 2", "stage 1 dumping product"})
        files = {"stage 1": "demo_dynamics_1.csv", "stage 2": "demo_dynamics_2.csv",
                 "stage 1 dumping product": "demo_dynamics_1_dump.csv"}
        for label, track in tracks.items():
            self.assertEqual(track.findtext("k:altitudeMode", namespaces=KML_NS), "absolute")
            self.assertEqual(triples(track.findtext("k:coordinates", namespaces=KML_NS)),
                             [lon_lat_alt(r) for r in rows(output / files[label])])

        points = {p.findtext("k:name", namespaces=KML_NS):
                  triples(p.findtext("k:Point/k:coordinates", namespaces=KML_NS))[0]
                  for p in document.iterfind(".//k:Placemark[k:Point]", KML_NS)}
        # Stage 2 ends at 150 s high in the air: no impact point.
        self.assertEqual(points, {
            "launch site": lon_lat_alt(rows(output / "demo_dynamics_1.csv")[0]),
            "stage 1 impact": lon_lat_alt(rows(output / "demo_dynamics_1.csv")[-1]),
            "stage 1 dumping product impact": lon_lat_alt(
                rows(output / "demo_dynamics_1_dump.csv")[-1]),
        })

    def test_bad_run_directories_give_one_line_naming_the_file(self):
        table = "time[s],thrust vac[N]\n0,1000\n"
        # (case, files under output/ or None for no directory, path the message names, says)
        cases = [
            ("missing directory", None, "run", "no such directory"),
            ("no trajectory files", {"notes.txt": "x"}, "", "no trajectory files"),
            ("wrong header", {"t_dynamics_1.csv": table}, "output/t_dynamics_1.csv",
             "not a trajectory file"),
            ("empty file", {"t_dynamics_1.csv": ""}, "output/t_dynamics_1.csv", "empty file"),
            ("header only", {"t_dynamics_1.csv": HEADER}, "output/t_dynamics_1.csv",
             "no data rows"),
            ("short row", {"t_dynamics_1.csv": HEADER + "1,2,3,\n"}, "output/t_dynamics_1.csv",
             "unreadable row"),
            ("two runs", {"a_dynamics_1.csv": HEADER, "b_dynamics_1.csv": HEADER}, "output",
             "trajectory files of several runs"),
        ]
        for command in (PLOT, KML):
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


@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "QUORVANE_EXE names no simulator")
class RealRunTest(unittest.TestCase):
    """The sounding rocket example flown by the simulator: the tools read its writer's files."""

    def test_sounding_rocket_impact_matches_the_simulator(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_tools_run_"))
        self.addCleanup(shutil.rmtree, work)
        examples = pathlib.Path(os.environ["QUORVANE_EXAMPLES"])
        shutil.copytree(examples / "sounding", work / "sounding")
        run_dir = work / "sounding"
        (run_dir / "output").mkdir()
        flown = subprocess.run([os.environ["QUORVANE_EXE"], "param_sample.json"], cwd=run_dir,
                               capture_output=True, text=True)
        self.assertEqual(flown.returncode, 0, flown.stdout + flown.stderr)

        self.assertEqual(run(PLOT, run_dir).returncode, 0)
        for topic in TOPICS:
            png = run_dir / "output" / f"sounding_{topic}.png"
            self.assertEqual(png.read_bytes()[:8], PNG_SIGNATURE)
        self.assertEqual(run(KML, run_dir).returncode, 0)
        root = ET.parse(run_dir / "output" / "sounding.kml").getroot()
        impact = root.find(".//k:Placemark[k:name='stage 1 impact']/k:Point/k:coordinates",
                           KML_NS)
        lon, lat, _ = triples(impact.text)[0]
        # The console line gives the point found below the ground, a step after the last row.
        line = next(line for line in flown.stdout.replace("\r", "\n").splitlines()
                    if "stage impact point" in line)
        console_lat, console_lon = map(float, line.split("\t")[1:3])
        self.assertAlmostEqual(lat, console_lat, delta=0.01)
        self.assertAlmostEqual(lon, console_lon, delta=0.01)


if __name__ == "__main__":
    unittest.main()
