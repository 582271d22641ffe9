"""quorvane-mc: sampling against its distributions' closed forms, footprint statistics against
hand-made point sets and WGS84 degree lengths, case results from run summaries, and small
campaigns end to end (with a stand-in for the simulator, and with the simulator itself)."""

import contextlib
import csv
import io
import json
import math
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import xml.etree.ElementTree as ET
from statistics import NormalDist

import numpy as np
import run_fixtures as fx
from quorvane.earth import geo
from quorvane.mc import campaign, cli, precision, requirement, stats
from quorvane.mc.outcome import CaseResult
from quorvane.mc.runner import ProgramRunner, Setup
from quorvane.mc.sampling import Dispersion, case_values

MC = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin")) / "quorvane-mc"
FAKE = pathlib.Path(__file__).resolve().parent / "fake_quorvane"
# The stand-in for the simulator is a program: campaigns of it fly one program run per case.
FAKE_PROGRAM = ("--engine", "program", "--quorvane", str(FAKE))
# Where the binding cannot be loaded (a sanitizer build), campaigns fly by the program.
IN_PROCESS = os.environ.get("QUORVANE_NO_BINDING") != "1"
ENGINE = () if IN_PROCESS else ("--engine", "program")
if not IN_PROCESS:
    sys.modules["quorvane._core"] = None  # a campaign run here that needs it fails, not crashes
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES",
                                       pathlib.Path(__file__).resolve().parent.parent /
                                       "examples"))
SOUNDING = EXAMPLES / "sounding" / "param_sample.json"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
KML_NS = {"k": "http://www.opengis.net/kml/2.2"}
PHI = NormalDist()


def sample(dispersions, cases, seed=11):
    return [case_values(seed, i, dispersions) for i in range(cases)]


def mean_sigma(values):
    mean = sum(values) / len(values)
    return mean, math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))


class SamplingTest(unittest.TestCase):
    N = 20000

    def test_distributions_match_their_moments_and_bounds(self):
        k = 1.5
        dispersions = [
            Dispersion(("a",), "normal", "normal", center=3.0, sigma=0.5),
            Dispersion(("b",), "truncated", "normal", center=-1.0, sigma=2.0, truncation=k),
            Dispersion(("c",), "uniform", "uniform", low=-2.0, high=6.0),
        ]
        rows = sample(dispersions, self.N)
        normal, truncated, uniform = zip(*rows)
        tolerance = 4.0 / math.sqrt(self.N)  # four standard errors, in sigmas

        mean, sigma = mean_sigma(normal)
        self.assertAlmostEqual(mean, 3.0, delta=tolerance * 0.5)
        self.assertAlmostEqual(sigma, 0.5, delta=tolerance * 0.5)

        # A normal truncated at +-k sigma keeps its mean; its variance shrinks by the factor
        # 1 - 2 k phi(k) / (2 Phi(k) - 1).
        self.assertTrue(all(-1.0 - k * 2.0 <= v <= -1.0 + k * 2.0 for v in truncated))
        shrink = 1.0 - 2.0 * k * PHI.pdf(k) / (2.0 * PHI.cdf(k) - 1.0)
        mean, sigma = mean_sigma(truncated)
        self.assertAlmostEqual(mean, -1.0, delta=tolerance * 2.0)
        self.assertAlmostEqual(sigma, 2.0 * math.sqrt(shrink), delta=tolerance * 2.0)
        self.assertGreater(max(truncated), -1.0 + 0.99 * k * 2.0)  # the bounds are reached

        self.assertTrue(all(-2.0 <= v < 6.0 for v in uniform))
        mean, sigma = mean_sigma(uniform)
        self.assertAlmostEqual(mean, 2.0, delta=tolerance * 8.0 / math.sqrt(12.0))
        self.assertAlmostEqual(sigma, 8.0 / math.sqrt(12.0), delta=tolerance * 2.0)

    def test_list_takes_its_values_case_by_case(self):
        d = Dispersion(("a",), "a", "list", values=(5.0, 6.0, 7.0))
        self.assertEqual([row[0] for row in sample([d], 7)], [5.0, 6.0, 7.0, 5.0, 6.0, 7.0, 5.0])

    def test_a_case_depends_on_seed_and_index_only(self):
        a = Dispersion(("a",), "a", "normal", center=0.0, sigma=1.0)
        b = Dispersion(("b",), "b", "uniform", low=0.0, high=1.0)
        forward = sample([a, b], 50, seed=3)
        self.assertEqual(forward, sample([a, b], 50, seed=3))
        self.assertEqual([case_values(3, i, [a, b]) for i in reversed(range(50))],
                         forward[::-1])
        self.assertNotEqual(forward, sample([a, b], 50, seed=4))
        # A dispersion added at the end of the list leaves the others' values as they were.
        c = Dispersion(("c",), "c", "normal", center=0.0, sigma=1.0)
        self.assertEqual([row[:2] for row in sample([a, b, c], 50, seed=3)], forward)


class FootprintTest(unittest.TestCase):
    CENTER = (35.0, 139.0)

    def points(self, a, b, azimuth_deg, center=CENTER):
        """Four points at +-a along the azimuth and +-b across it [km] around a center: their
        sample covariance has the eigenvalues 2a^2/3 and 2b^2/3 (n - 1 = 3)."""
        plane = geo.TangentPlane(*center)
        t = math.radians(azimuth_deg)
        major, minor = (math.sin(t), math.cos(t)), (math.cos(t), -math.sin(t))
        offsets = [(s * a * major[0], s * a * major[1]) for s in (1, -1)] + \
                  [(s * b * minor[0], s * b * minor[1]) for s in (1, -1)]
        return [plane.lat_lon(e, n) for e, n in offsets]

    def test_ellipse_of_a_hand_made_point_set(self):
        for a, b, azimuth in ((12.0, 3.0, 30.0), (5.0, 4.0, 135.0), (8.0, 1.0, 0.0)):
            with self.subTest(a=a, b=b, azimuth=azimuth):
                accumulator = stats.ImpactAccumulator()
                for lat, lon in self.points(a, b, azimuth):
                    accumulator.add(lat, lon)
                summary = accumulator.summary()
                mean = summary["mean point"]
                self.assertAlmostEqual(mean["lat[deg]"], self.CENTER[0], delta=1e-8)
                self.assertAlmostEqual(mean["lon[deg]"], self.CENTER[1], delta=1e-8)
                one, three = summary["ellipse 1-sigma"], summary["ellipse 3-sigma"]
                self.assertAlmostEqual(one["semi-major axis[km]"], a * math.sqrt(2 / 3),
                                       delta=1e-6)
                self.assertAlmostEqual(one["semi-minor axis[km]"], b * math.sqrt(2 / 3),
                                       delta=1e-6)
                self.assertAlmostEqual(three["semi-major axis[km]"], 3 * a * math.sqrt(2 / 3),
                                       delta=3e-6)
                turn = (one["orientation[deg]"] - azimuth + 90.0) % 180.0 - 90.0  # axes: mod 180
                self.assertAlmostEqual(turn, 0.0, delta=1e-5)
                cov = summary["covariance east-north[km2]"]
                t = math.radians(azimuth)
                expected_ee = 2 / 3 * (a * a * math.sin(t) ** 2 + b * b * math.cos(t) ** 2)
                self.assertAlmostEqual(cov[0][0], expected_ee, delta=1e-5)
                self.assertAlmostEqual(cov[0][1], cov[1][0], delta=1e-9)

    def test_cep_against_closed_forms_and_direct_integration(self):
        # Circular normal: CEP = sigma sqrt(2 ln 2); a line: the median of |z|, Phi^-1(0.75).
        self.assertAlmostEqual(stats.cep(2.0, 2.0), 2.0 * math.sqrt(2 * math.log(2)), places=9)
        self.assertAlmostEqual(stats.cep(2.0, 0.0), 2.0 * PHI.inv_cdf(0.75), places=5)
        # Elliptic: half of the density lies within the CEP, by a midpoint sum over a grid.
        s1, s2 = 3.0, 1.0
        r = stats.cep(s1, s2)
        steps = 1200
        h = 2.0 * r / steps
        inside = 0.0
        for i in range(steps):
            x = -r + (i + 0.5) * h
            for j in range(steps // 2):
                y = (j + 0.5) * h
                if x * x + y * y <= r * r:
                    inside += math.exp(-0.5 * ((x / s1) ** 2 + (y / s2) ** 2))
        probability = 2.0 * inside * h * h / (2.0 * math.pi * s1 * s2)
        self.assertAlmostEqual(probability, 0.5, delta=2e-3)

    def test_fewer_than_two_points_have_no_spread(self):
        accumulator = stats.ImpactAccumulator()
        self.assertIsNone(accumulator.summary()["mean point"])
        accumulator.add(*self.CENTER)
        summary = accumulator.summary()
        self.assertEqual(summary["impacts"], 1)
        self.assertNotIn("ellipse 1-sigma", summary)

    def test_tangent_plane_against_wgs84_degree_lengths(self):
        # One degree of latitude at 45 deg is 111132.95 m on WGS84, one of longitude 78846.8 m.
        plane = geo.TangentPlane(45.0, 10.0)
        east, north = plane.east_north(45.001, 10.0)
        self.assertAlmostEqual(north * 1000.0, 111.13295, delta=2e-3)
        self.assertAlmostEqual(east, 0.0, delta=1e-9)
        east, north = plane.east_north(45.0, 10.001)
        self.assertAlmostEqual(east * 1000.0, 78.8468, delta=2e-3)


def impact_result(index, lat, lon):
    """A case's result with one flight that came down at (lat, lon)."""
    return CaseResult(index, [], 0, "", [{"impact lat[deg]": lat, "impact lon[deg]": lon}])


class PrecisionTest(unittest.TestCase):
    def test_batch_means_standard_errors_match_those_of_a_normal_sample(self):
        # n points of a normal with principal sigmas a and b [km]: the mean point's standard
        # error is sqrt((a^2 + b^2) / n), that of a sample sigma sigma / sqrt(2 n).
        a, b, n = 4.0, 1.0, 5000
        rng = np.random.default_rng(1)
        plane = geo.TangentPlane(39.75, 140.25)
        t = math.radians(30.0)
        z = rng.standard_normal((n, 2))
        east = a * z[:, 0] * math.sin(t) + b * z[:, 1] * math.cos(t)
        north = a * z[:, 0] * math.cos(t) - b * z[:, 1] * math.sin(t)
        flights = [campaign.Flight(1, False)]
        expected = {"mean point": math.sqrt((a * a + b * b) / n) / a,
                    "3-sigma semi-major axis": 1.0 / math.sqrt(2 * n),
                    "3-sigma semi-minor axis": 1.0 / math.sqrt(2 * n)}
        results = [impact_result(i, *plane.lat_lon(e, nn))
                   for i, (e, nn) in enumerate(zip(east, north))]
        whole = precision.Precision(0.001, flights)  # not reached: every batch taken
        self.assertFalse(any(whole.add(r) for r in results))
        errors = whole.summary()["flights"][0]
        for measure, value in expected.items():
            self.assertAlmostEqual(errors[measure] / value, 1.0, delta=0.25, msg=measure)
        self.assertLess(0.0, errors["cep"])
        self.assertFalse(whole.summary()["reached"])
        # Reached at the end of a batch, from the tenth on, when the mean point is known to 0.02
        # (the largest error of the three).
        reach = precision.Precision(0.02, flights)
        cases = next(r.index for r in results if reach.add(r)) + 1
        self.assertEqual(cases % precision.BATCH, 0)
        self.assertGreaterEqual(cases, precision.BATCH * precision.MIN_BATCHES)
        self.assertAlmostEqual(math.sqrt((a * a + b * b) / cases) / a / 0.02, 1.0, delta=0.25)
        self.assertTrue(reach.summary()["reached"])


class RequirementTest(unittest.TestCase):
    """Distribution-free tolerance bounds from order statistics (Wilks 1941)."""

    def test_cases_needed_are_those_of_the_published_tables(self):
        # One-sided tolerance limits: 59, 93 and 124 cases for the 95 % quantile at 95 %
        # confidence by the largest, second and third largest value; 45 at 90 %; 230, 299 and
        # 459 for the 99 % quantile at 90, 95 and 99 %.
        for misses, p, c, cases in ((0, 0.95, 0.95, 59), (1, 0.95, 0.95, 93),
                                    (2, 0.95, 0.95, 124), (0, 0.95, 0.90, 45),
                                    (0, 0.99, 0.90, 230), (0, 0.99, 0.95, 299),
                                    (0, 0.99, 0.99, 459)):
            with self.subTest(misses=misses, p=p, c=c):
                self.assertEqual(requirement.cases_needed(misses, 1.0 - p, c), cases)

    def test_a_campaign_shows_a_requirement_by_its_largest_misses(self):
        # 1000 cases 0.01 to 10 km east of the mean; at 99 %, 90 % confidence the 6th largest
        # bounds the quantile: F(5; 1000, 0.01) = 0.066 <= 0.1 < F(6; 1000, 0.01) = 0.130.
        flights = [campaign.Flight(1, False)]
        centre = {"lat[deg]": 39.75, "lon[deg]": 140.25}
        plane = geo.TangentPlane(centre["lat[deg]"], centre["lon[deg]"])
        summary = {"cases": 1000, "impacts": [{"flight": "stage 1", "mean point": centre,
                                               "nominal impact": None}]}
        points = [[plane.lat_lon(0.01 * i, 0.0)] for i in range(1, 1001)]
        for text, failed, beyond, shown, bound in (
                ("stage 1 within 9.955 km of the mean at 99 %, 90 % confidence", 0, 5, True,
                 9.95),
                ("STAGE 1 within 9945 m of the mean impact point at 99%, with 90% confidence",
                 0, 6, False, 9.95),
                # A case that did not come down is a miss, of no known distance.
                ("stage 1 within 9.955 km of the mean at 99 %, 90 % confidence", 1, 6, False,
                 9.96),
                ("stage 1 within 9.955 km of the nominal at 99 %, 90 % confidence", 0, 1000,
                 False, None)):
            with self.subTest(text=text, failed=failed):
                cases = [[None]] * failed + points[failed:]
                entry = requirement.check(requirement.parse(text, flights), iter(cases),
                                          summary)
                self.assertEqual((entry["beyond"], entry["shown"], entry["allowed beyond"]),
                                 (beyond, shown, 5))
                if bound is None:
                    self.assertIsNone(entry["bound[km]"])
                else:
                    self.assertAlmostEqual(entry["bound[km]"], bound, delta=1e-6)
                self.assertEqual(entry["cases needed without a miss beyond"], 230)

    def test_requirements_that_cannot_be_read(self):
        flights = [campaign.Flight(1, False), campaign.Flight(2, False)]
        for text, expected in (
                ("stage 1 within 25 km", "is not a requirement of the form"),
                ("stage 3 within 25 km of the mean at 99 %, 90 % confidence",
                 "no flight 'stage 3' (it has stage 1, stage 2)"),
                ("stage 1 within 25 km of the mean at 100 %, 90 % confidence",
                 "the probability must lie above 0 % and below 100 %")):
            with self.subTest(text=text):
                with self.assertRaisesRegex(requirement.RequirementError, re.escape(expected)):
                    requirement.parse(text, flights)


class RunnerTest(unittest.TestCase):
    """A case's result from what its process did and the summary it wrote, with stand-ins for
    the simulator."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="test_mc_runner_"))
        (self.dir / "c.json").write_text(json.dumps(
            {"base": str(SOUNDING), "cases": 1, "seed": 1, "dispersions": []}))
        self.campaign = campaign.load(self.dir / "c.json")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_case(self, script, timeout=None, dispersions=None):
        exe = self.dir / "fake"
        exe.write_text("#!/bin/sh\n" + script + "\n")
        exe.chmod(0o755)
        setup = Setup.of(self.campaign, "program", str(exe), keep=())
        setup.timeout = timeout
        setup.dispersions = dispersions or setup.dispersions
        work = self.dir / "work"
        work.mkdir(exist_ok=True)
        runner = ProgramRunner(setup, str(work), self.campaign.base_dir)
        try:
            return runner.run(0)
        finally:
            runner.close()
            self.assertEqual(os.listdir(work), [])

    def writes(self, summary, then="exit 0"):
        """A script that writes this summary (a dict, or text) as the simulator does, then ..."""
        source = self.dir / f"summary{len(list(self.dir.iterdir()))}.json"
        source.write_text(summary if isinstance(summary, str) else json.dumps(summary))
        return f"mkdir -p output; cp '{source}' output/sounding_summary.json; {then}"

    def test_failures_are_recorded_with_their_reason(self):
        error = fx.summary("sounding", [], status="error", error="stage 1: bad mass")
        ok = fx.summary("sounding", [])
        sleeps = "exec sleep 600"  # outlives its timeout, the one case run with one
        cases = [
            ("echo Hello; echo 'ERROR: Mach number 9 is outside the CN table' ; exit 1", 1,
             "ERROR: Mach number 9 is outside the CN table"),
            ("echo 'ERROR: stage 1: bad' >&2; exit 1", 1, "ERROR: stage 1: bad"),
            ("kill -SEGV $$", -11, "killed by signal SIGSEGV"),
            (sleeps, -9, "timeout: killed after 0.3 s"),
            ("echo Hello; exit 0", 1,
             "ERROR: the run wrote no summary file (output/sounding_summary.json)"),
            (self.writes(error, "exit 1"), 1, "ERROR: stage 1: bad mass"),
            (self.writes(error, "exit 0"), 1, "ERROR: stage 1: bad mass"),
            (self.writes(ok, "echo 'ERROR: lost' >&2; exit 3"), 3, "ERROR: lost"),
            (self.writes("{"), 1, "ERROR: output/sounding_summary.json: not a run summary, "
                                  "invalid JSON"),
        ]
        for script, status, message in cases:
            with self.subTest(message=message):
                result = self.run_case(script, timeout=0.3 if script == sleeps else None)
                self.assertEqual(result.status, status)
                self.assertTrue(result.message.startswith(message), result.message)
                self.assertFalse(result.ok)
                self.assertIsNone(result.impact(0))

    def test_a_value_drawn_that_is_not_finite_fails_the_case_unflown(self):
        # The width of this uniform overflows: every value drawn is infinite (or not a number).
        wide = Dispersion(("stage1", "mass initial[kg]"), "mass", "uniform", low=-1e308,
                          high=1e308)
        flown = self.dir / "flown"
        result = self.run_case(f"touch '{flown}'", dispersions=[wide])
        self.assertEqual(result.status, None)
        self.assertRegex(result.message, r"^ERROR: mass: the value drawn, (inf|nan), is not a "
                                         r"finite number; the case was not run$")
        self.assertFalse(flown.exists())

    def test_results_are_those_the_summary_states(self):
        events = [fx.event("burn start", 0, 10, 39.8, 140.0),
                  fx.event("burnout", 8, 4000, 39.8, 140.0, mass=600.0),
                  fx.event("burn start", 20, 9000, 39.8, 140.0),
                  fx.event("max dynamic pressure", 21, 9500, 39.8, 140.0,
                           dynamic_pressure_Pa=81234.5, mach=2.5),
                  fx.event("burnout", 25, 12000.5, 39.8, 140.0, mass=500.0),
                  fx.event("apogee", 101.25, 99179.125, 39.78, 140.1)]
        ends = [("impact", fx.impact(290.5, 39.750455123, 140.266594456, 36064.0), None),
                ("orbit", fx.airborne(600, 2e5, 39.0, 141.0, fx.orbit(200.0, 300.0)), 200.0),
                ("airborne, no orbit", fx.airborne(600, 5e4, 39.0, 141.0), None)]
        for label, end, perigee in ends:
            with self.subTest(end=label):
                doc = fx.summary("sounding", [fx.flight(
                    "stage 1", 1, "output/sounding_dynamics_1.csv", 3076,
                    fx.state(0, 10, 39.8, 140.0), events, end)], max_downrange=36064)
                result = self.run_case(self.writes(doc))
                self.assertTrue(result.ok, result.message)
                values = result.flights[0]
                impact = (end["latitude_deg"], end["longitude_deg"]) \
                    if end["kind"] == "impact" else None
                self.assertEqual(result.impact(0), impact)
                # The last burnout of a burn that restarted; the apogee and max-Q as stated.
                self.assertEqual((values["burnout time[s]"], values["burnout altitude[m]"]),
                                 (25, 12000.5))
                self.assertEqual((values["apogee time[s]"], values["apogee altitude[m]"]),
                                 (101.25, 99179.125))
                self.assertEqual((values["max-Q time[s]"], values["max-Q[Pa]"]), (21, 81234.5))
                self.assertEqual((result.max_altitude, result.max_downrange), (300470, 36064))
                self.assertEqual(result.processing_ms, 12)
                self.assertEqual(result.orbit and result.orbit["perigee altitude[km]"], perigee)


def mpirun_command():
    """mpirun for three ranks on this machine, or None with the reason it cannot start."""
    mpirun = shutil.which("mpirun")
    if mpirun is None:
        return None, "mpirun not installed (Debian's openmpi-bin)"
    command = [mpirun, "-np", "3", "--oversubscribe"]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    probe = subprocess.run(command + ["/usr/bin/python3", "-c",
                                      "from mpi4py import MPI; MPI.COMM_WORLD.Barrier()"],
                           capture_output=True, text=True, timeout=120, env=mpi_environment())
    if probe.returncode != 0:
        return None, f"mpirun cannot start here: {probe.stderr.strip()[:300]}"
    return command, None


def mpi_environment():
    env = dict(os.environ)
    # Containers often forbid the cross-memory attach of Open MPI's shared-memory transport.
    env.setdefault("OMPI_MCA_btl_vader_single_copy_mechanism", "none")
    return env


def leftover_processes(campaign, work):
    """Processes still in a campaign: working in its directories or started for it."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            cwd = os.readlink(proc / "cwd")
            cmdline = (proc / "cmdline").read_bytes()
        except OSError:
            continue
        if cwd.startswith(str(work)) or str(campaign).encode() in cmdline:
            found.append(cmdline.replace(b"\0", b" ").decode(errors="replace"))
    return found


class CampaignFiles:
    """A temporary directory of campaign files and their runs of quorvane-mc."""

    @classmethod
    def make_dir(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="test_mc_"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def long_flying_vehicle(cls):
        """A copy of the sounding vehicle in the directory, and its parameter file parsed and
        allowed 1e12 output times (cases that fly for minutes without rows), to be written."""
        vehicle = cls.dir / "vehicle"
        shutil.copytree(SOUNDING.parent, vehicle)
        doc = json.loads(SOUNDING.read_text())
        doc["calculate condition"]["max output times[-](default=1e8)"] = 1e12
        return vehicle, doc

    @classmethod
    def write_campaign(cls, name, doc):
        path = cls.dir / name
        path.write_text(json.dumps(doc))
        return path

    @classmethod
    def run_mc(cls, campaign, *options, output=None, prefix=()):
        return cls.start_mc(campaign, *options, output=output, prefix=prefix).finish()

    @classmethod
    def start_mc(cls, campaign, *options, output=None, prefix=()):
        """quorvane-mc started; finish() waits for it and returns its completed process."""
        output = output or cls.dir / "out"
        command = [*prefix, "/usr/bin/python3", str(MC), str(campaign), "-o", str(output),
                   *options]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=mpi_environment())

        def finish():
            stdout, stderr = process.communicate(timeout=300)
            return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)
        process.finish = finish
        return process

    @staticmethod
    def rows(output):
        with open(output / "cases.csv", newline="") as file:
            return list(csv.DictReader(file))


class FakeCampaignTest(CampaignFiles, unittest.TestCase):
    """Campaigns of the launcher flown by fake_quorvane, whose results follow in closed form from
    each case's values, so that every column can be checked."""

    CASES = 6
    FAILING = 4  # case given a first-stage mass of zero, which fails its run

    @classmethod
    def setUpClass(cls):
        cls.make_dir()
        vehicle = cls.dir / "vehicle"
        shutil.copytree(EXAMPLES / "launcher", vehicle)
        doc = json.loads((vehicle / "param_sample.json").read_text())
        doc["test"] = {"orbit": True, "exit": 0, "sleep[s]": 0}
        (vehicle / "param_sample.json").write_text(json.dumps(doc))
        masses = [doc["stage1"]["mass initial[kg]"]] * cls.CASES
        masses[cls.FAILING] = 0.0
        cls.campaign = cls.write_campaign("campaign.json", {
            "base": "vehicle/param_sample.json", "cases": cls.CASES, "seed": 5,
            "dispersions": [
                {"path": ["stage1", "attitude", "elevation offset[deg]"],
                 "distribution": "normal", "sigma": 0.5},
                {"name": "thrust 2", "path": ["stage2", "thrust", "thrust coefficient[-]"],
                 "distribution": "uniform", "low": 0.9, "high": 1.1},
                {"name": "mass 1", "path": ["stage1", "mass initial[kg]"],
                 "distribution": "list", "values": masses}]})
        cls.work = cls.dir / "work"
        cls.work.mkdir()
        cls.launch = doc["launch"]["position LLH[deg,deg,m]"]
        cls.local = cls.run_mc(cls.campaign, "--jobs", "3", *FAKE_PROGRAM, "--keep", "1",
                               "--workdir", cls.work, output=cls.dir / "local")

    def test_cases_csv_holds_every_flight_of_the_summaries(self):
        self.assertEqual(self.local.returncode, 0, self.local.stderr)
        output = self.dir / "local"
        flights = ["stage 1", "stage 2", "stage 3", "stage 2 dumping product"]
        events = ["apogee time[s]", "apogee altitude[m]", "max-Q time[s]", "max-Q[Pa]"]
        burnout = ["burnout time[s]", "burnout altitude[m]", "burnout speed[m/s]"]
        with open(output / "cases.csv", newline="") as file:
            header = next(csv.reader(file))
        self.assertEqual(header, [
            "case", "stage1/attitude/elevation offset[deg]", "thrust 2", "mass 1", "exit status",
            *[f"{f} impact {c}" for f in flights for c in ("lat[deg]", "lon[deg]")],
            *[f"{f} {c}" for f in flights for c in ["impact time[s]"] + events
              + (burnout if "dumping" not in f else [])],
            "max altitude[m]", "max downrange[m]",
            *[f"orbit {c}" for c in ("semi-major axis[km]", "eccentricity[-]",
                                     "inclination[deg]", "raan[deg]",
                                     "argument of perigee[deg]", "perigee altitude[km]",
                                     "apogee altitude[km]")],
            "message"])

        for row in self.rows(output):
            with self.subTest(case=row["case"]):
                if int(row["case"]) == self.FAILING:
                    self.assertEqual(row["exit status"], "1")
                    self.assertEqual(row["message"], 'ERROR: stage 1: "mass initial[kg]" must '
                                                     'be above 0')
                    self.assertEqual({row[c] for c in header[5:-1]}, {""})
                    continue
                self.assertEqual((row["exit status"], row["message"]), ("0", ""))
                offset, thrust = (float(row[header[1]]), float(row["thrust 2"]))
                lat = self.launch[0] + offset / 10
                self.assertEqual(float(row["stage 1 impact lat[deg]"]), lat)
                self.assertEqual(float(row["stage 2 impact lat[deg]"]), lat + 1)
                self.assertEqual(float(row["stage 2 dumping product impact lat[deg]"]),
                                 lat + 1.5)
                self.assertEqual(row["stage 3 impact lat[deg]"], "")  # in orbit
                self.assertEqual(float(row["stage 2 apogee time[s]"]), 200 + thrust)
                self.assertEqual(float(row["stage 2 max-Q[Pa]"]), 2000 * thrust)
                self.assertEqual(float(row["stage 3 burnout time[s]"]), 30)
                self.assertEqual(float(row["stage 2 dumping product apogee time[s]"]), 80)
                self.assertEqual(float(row["orbit perigee altitude[km]"]), 200 + offset)
                self.assertEqual(row["max altitude[m]"], "300470")

        summary = json.loads((output / "summary.json").read_text())
        self.assertEqual((summary["succeeded"], summary["failed"]), (self.CASES - 1, 1))
        apogee = summary["events"][1]
        self.assertEqual(apogee["flight"], "stage 2")
        self.assertEqual(apogee["nominal"]["apogee time[s]"], 201.0)
        self.assertEqual(apogee["apogee time[s]"]["count"], self.CASES - 1)
        self.assertGreater(apogee["apogee time[s]"]["min"], 200.9)
        self.assertNotIn("burnout time[s]", summary["events"][3])
        self.assertEqual(summary["orbit"]["cases with an orbit"], self.CASES - 1)
        self.assertEqual(summary["orbit"]["nominal"]["perigee altitude[km]"], 200.0)

        kept = output / "trajectories" / "case_1" / "output"
        self.assertEqual(sorted(p.name for p in kept.iterdir()),
                         ["launcher_dynamics_1.csv", "launcher_dynamics_2.csv",
                          "launcher_dynamics_3.csv", "launcher_summary.json"])
        self.assertEqual(os.listdir(self.work), [])  # case directories are removed

    def test_same_seed_same_rows_for_any_number_of_workers_or_ranks(self):
        reference = (self.dir / "local" / "cases.csv").read_text()
        one = self.run_mc(self.campaign, "--jobs", "1", "-q", *FAKE_PROGRAM,
                          output=self.dir / "one")
        self.assertEqual(one.returncode, 0, one.stderr)
        self.assertEqual((self.dir / "one" / "cases.csv").read_text(), reference)
        command, reason = mpirun_command()
        if command is None:
            self.skipTest(reason)
        mpi = self.run_mc(self.campaign, "-q", *FAKE_PROGRAM, output=self.dir / "mpi",
                          prefix=command)
        self.assertEqual(mpi.returncode, 0, mpi.stderr)
        self.assertEqual((self.dir / "mpi" / "cases.csv").read_text(), reference)


class StopTest(CampaignFiles, unittest.TestCase):
    """SIGTERM and SIGINT to a campaign stop every worker and every process flying a case, remove
    every work directory, and leave cases.csv with the whole rows of the cases finished in
    order."""

    @classmethod
    def setUpClass(cls):
        cls.make_dir()
        vehicle, doc = cls.long_flying_vehicle()
        doc["test"] = {"sleep[s]": 0}
        (vehicle / "param_sample.json").write_text(json.dumps(doc))

    # Cases 0 to 2 finish at once, every later one runs until it is stopped: the stand-in sleeps,
    # the simulator flies with a tiny output step (6e10 output times, allowed by the base file:
    # minutes without rows).
    LONG = {"program": (["test", "sleep[s]"], 0, 3600, FAKE_PROGRAM),
            "in-process": (["calculate condition", "time step for output[s]"], 0.1, 1e-8, ENGINE)}

    def start(self, engine, name, options=(), prefix=()):
        """quorvane-mc started on a campaign of its own, and the files and processes it has."""
        path, short, long, engine_options = self.LONG[engine]
        campaign = self.write_campaign(f"stop_{engine}_{name}.json", {
            "base": "vehicle/param_sample.json", "cases": 12, "seed": 1, "dispersions": [
                {"path": path, "distribution": "list", "values": [short] * 3 + [long] * 9}]})
        work = self.dir / f"work_{engine}_{name}"
        work.mkdir()
        output = self.dir / f"out_{engine}_{name}"
        process = subprocess.Popen(
            [*prefix, "/usr/bin/python3", str(MC), str(campaign), "-o", str(output), "-q",
             *engine_options, "--workdir", str(work), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=mpi_environment(),
            start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and os.killpg(process.pid,
                                                                     signal.SIGKILL))
        return process, campaign, work, output

    def wait_for_the_long_cases(self, campaigns):
        """Until each campaign has written rows 0 to 2: cases go out in order, three to each
        worker at first, so every worker flies a long case by then."""
        deadline = time.monotonic() + 60
        for _, _, _, output in campaigns:
            while len(_read(output / "cases.csv").splitlines()) < 4:
                self.assertLess(time.monotonic(), deadline, "the short cases never finished")
                time.sleep(0.02)

    def leftovers(self, campaign, work):
        return leftover_processes(campaign, work)

    def check_stopped(self, started, status, name):
        process, campaign, work, output = started
        _, stderr = process.communicate(timeout=60)
        self.assertEqual(process.returncode, status, stderr)
        self.assertIn(f"stopped by {name}", stderr)
        self.assertEqual(list(work.iterdir()), [])
        self.assertEqual(self.leftovers(campaign, work), [])
        with open(output / "cases.csv", newline="") as file:
            rows = list(csv.reader(file))
        self.assertEqual([row[0] for row in rows[1:]], ["0", "1", "2"])
        self.assertEqual({len(row) for row in rows}, {len(rows[0])})
        self.assertFalse((output / "summary.json").exists())

    def engines(self):
        return ("program", "in-process") if IN_PROCESS else ("program",)

    def test_a_signal_stops_a_local_campaign(self):
        signals = {"SIGTERM": lambda p: p.send_signal(signal.SIGTERM),
                   # Ctrl-C reaches the whole process group.
                   "SIGINT": lambda p: os.killpg(p.pid, signal.SIGINT)}
        runs = {(engine, name): self.start(engine, name, ["--jobs", "2"])
                for engine in self.engines() for name in signals}
        self.wait_for_the_long_cases(runs.values())
        for (engine, name), started in runs.items():
            signals[name](started[0])
        for (engine, name), started in runs.items():
            with self.subTest(engine=engine, signal=name):
                self.check_stopped(started, 128 + signal.Signals[name], name)

    def test_sigterm_to_the_coordinator_stops_every_rank(self):
        command, reason = mpirun_command()
        if command is None:
            self.skipTest(reason)
        runs = {engine: self.start(engine, "mpi", prefix=command) for engine in self.engines()}
        self.wait_for_the_long_cases(runs.values())
        for engine, (_, path, _, _) in runs.items():
            coordinator = next(
                int(proc.name) for proc in pathlib.Path("/proc").iterdir()
                if proc.name.isdigit() and str(path).encode() in _read(proc / "cmdline")
                and b"OMPI_COMM_WORLD_RANK=0\0" in _read(proc / "environ"))
            os.kill(coordinator, signal.SIGTERM)
        for engine, started in runs.items():
            with self.subTest(engine=engine):
                self.check_stopped(started, 128 + signal.SIGTERM, "SIGTERM")


def _read(path):
    try:
        return path.read_bytes()
    except OSError:
        return b""


@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "QUORVANE_EXE names no simulator")
class CampaignTest(CampaignFiles, unittest.TestCase):
    """Campaigns of the bundled vehicles flown by the simulator itself."""

    CASES = 9
    FAILING = 4  # case given a mass of zero, which the simulator refuses
    # 9 cases show a 90 % quantile at 50 % confidence by their largest miss alone.
    REQUIREMENT = "stage 1 within 50 km of the mean at 90 %, 50 % confidence"

    @classmethod
    def setUpClass(cls):
        cls.make_dir()
        masses = [1400.0] * cls.CASES
        masses[cls.FAILING] = 0.0
        cls.campaign = cls.write_campaign("campaign.json", {
            "base": str(SOUNDING), "cases": cls.CASES, "seed": 5, "orbit": False,
            "dispersions": [
                {"path": ["stage1", "attitude", "elevation offset[deg]"],
                 "distribution": "normal", "sigma": 0.5, "truncation": 3},
                {"name": "wind direction[deg]", "path": ["wind", "const wind[m/s,deg]", 1],
                 "distribution": "uniform", "low": 0.0, "high": 360.0},
                {"path": ["stage1", "mass initial[kg]"], "distribution": "list",
                 "values": masses}]})
        cls.work = cls.dir / "work"
        cls.work.mkdir()
        local = cls.start_mc(cls.campaign, "--jobs", "3", "--keep", "2", *ENGINE,
                             "-r", cls.REQUIREMENT, "--workdir", str(cls.work),
                             output=cls.dir / "local")
        if IN_PROCESS:  # the same cases flown by the program, once per case
            cls.start_mc(cls.campaign, "--jobs", "2", "-q", "--engine", "program",
                         "-r", cls.REQUIREMENT, output=cls.dir / "local_program").finish()
        cls.local = local.finish()

    def test_campaign_writes_every_result_and_survives_a_failing_case(self):
        run = self.local
        self.assertEqual(run.returncode, 0, run.stderr)
        output = self.dir / "local"
        rows = self.rows(output)
        self.assertEqual([int(r["case"]) for r in rows], list(range(self.CASES)))
        for row in rows:
            if int(row["case"]) == self.FAILING:
                self.assertNotEqual(row["exit status"], "0")
                self.assertTrue(row["message"].startswith("ERROR"), row["message"])
                self.assertIn("mass initial[kg]", row["message"])
                self.assertEqual(row["stage 1 impact lat[deg]"], "")
            else:
                self.assertEqual(row["exit status"], "0", row["message"])
                self.assertAlmostEqual(float(row["stage 1 impact lat[deg]"]), 39.49, delta=0.1)
                self.assertGreater(float(row["max altitude[m]"]), 50000)
                # The apogee is the flight's maximum altitude, as the console prints it.
                self.assertAlmostEqual(float(row["stage 1 apogee altitude[m]"]),
                                       float(row["max altitude[m]"]), delta=10.0)
                self.assertGreater(float(row["stage 1 max-Q[Pa]"]), 0.0)
                self.assertLess(float(row["stage 1 burnout time[s]"]),
                                float(row["stage 1 apogee time[s]"]))

        summary = json.loads((output / "summary.json").read_text())
        self.assertEqual((summary["succeeded"], summary["failed"]), (self.CASES - 1, 1))
        impact = summary["impacts"][0]
        self.assertEqual(impact["impacts"], self.CASES - 1)
        self.assertGreater(impact["cep[km]"], 0.0)
        self.assertIn("[#", run.stderr)  # the progress bar
        # The failed case is a miss of its own.
        self.assertEqual({k: summary["requirements"][0][k] for k in ("beyond", "shown")},
                         {"beyond": 1, "shown": False})
        self.assertIn(f"{self.REQUIREMENT}: not shown: 1 of 9 cases beyond 50 km, at most 0 "
                      f"allowed", run.stderr)
        self.assertTrue((output / "footprint.png").read_bytes().startswith(PNG_SIGNATURE))
        kml = ET.parse(output / "impacts.kml")
        names = [n.text for n in kml.iterfind(".//k:Placemark/k:name", KML_NS)]
        self.assertEqual(sum(n.startswith("case ") for n in names), self.CASES - 1)
        self.assertIn("stage 1 3-sigma ellipse", names)

        kept = output / "trajectories" / "case_2"
        with open(kept / "output" / "sounding_dynamics_1.csv") as file:
            self.assertGreater(sum(1 for _ in file), 100)
        self.assertTrue((kept / "output" / "sounding_summary.json").exists())
        self.assertEqual(os.listdir(output / "trajectories"), ["case_2"])
        self.assertEqual(os.listdir(self.work), [])  # case directories are removed

    def test_launcher_stages_fairing_and_orbit(self):
        launcher = EXAMPLES / "launcher" / "param_sample.json"
        doc = {"base": str(launcher), "cases": 2, "seed": 1, "dispersions": [
            {"path": ["stage3", "thrust", "thrust coefficient[-]"], "distribution": "normal",
             "mean": 1.0, "sigma": 0.005}]}
        launcher = self.write_campaign("launcher.json", doc)
        run = self.run_mc(launcher, "--jobs", "2", "-q", *ENGINE, output=self.dir / "launcher")
        self.assertEqual(run.returncode, 0, run.stderr)
        for row in self.rows(self.dir / "launcher"):
            self.assertEqual(row["exit status"], "0", row["message"])
            for flight in ("stage 1", "stage 2", "stage 2 dumping product"):
                self.assertNotEqual(row[f"{flight} impact lat[deg]"], "", flight)
            self.assertEqual(row["stage 3 impact lat[deg]"], "")  # in orbit
            self.assertGreater(float(row["orbit perigee altitude[km]"]), 150.0)
            self.assertAlmostEqual(float(row["orbit inclination[deg]"]), 39.1, delta=0.5)
        summary = json.loads((self.dir / "launcher" / "summary.json").read_text())
        self.assertEqual(summary["orbit"]["cases with an orbit"], 2)
        self.assertEqual([e["flight"] for e in summary["impacts"]],
                         ["stage 1", "stage 2", "stage 3", "stage 2 dumping product"])
        if IN_PROCESS:
            output = self.dir / "launcher_program"
            run = self.run_mc(launcher, "--jobs", "2", "-q", "--engine", "program",
                              output=output)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assert_same_files(output, self.dir / "launcher")

    def test_recovered_payload_with_a_main_that_may_fail(self):
        recovery = EXAMPLES / "sounding" / "recovery.json"
        main = ["stage2", "parachutes", 1]
        doc = {"base": str(recovery), "cases": 24, "seed": 3, "dispersions": [
            {"name": "main opens", "path": main + ["opens?(bool)"],
             "distribution": "probability", "probability": 0.5},
            {"name": "drogue opens", "path": ["stage2", "parachutes", 0, "opens?(bool)"],
             "distribution": "list", "values": [True, True, False]},
            {"name": "main lag", "path": main + ["lag[s]"], "distribution": "uniform",
             "low": 1.0, "high": 3.0}]}
        campaign_file = self.write_campaign("recovery.json", doc)
        output = self.dir / "recovery"
        run = self.run_mc(campaign_file, "--jobs", "2", "-q", *ENGINE, "-r",
                          "stage 2 within 20 km of the mean at 50 %, 50 % confidence",
                          output=output)
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = self.rows(output)
        self.assertEqual([r["drogue opens"] for r in rows[:3]], ["1.0", "1.0", "0.0"])
        self.assertTrue(0 < sum(r["main opens"] == "0.0" for r in rows) < len(rows))
        self.assertNotIn("stage 1 landing speed[m/s]", rows[0])
        for row in rows:
            self.assertEqual(row["exit status"], "0", row["message"])
            speed = float(row["stage 2 landing speed[m/s]"])
            # Under the main about 7 m/s, under the drogue alone about 30, under neither the
            # payload's own 115.
            expected = (7.0 if row["main opens"] == "1.0" else
                        30.0 if row["drogue opens"] == "1.0" else 115.0)
            self.assertAlmostEqual(speed, expected, delta=0.15 * expected, msg=row)
            self.assertGreater(float(row["stage 2 landing descent rate[m/s]"]), 0.0)
        summary = json.loads((output / "summary.json").read_text())
        self.assertEqual(summary["dispersions"][0]["distribution"], "probability")
        self.assertEqual(summary["dispersions"][1]["values"], [True, True, False])
        self.assertEqual(summary["requirements"][0]["flight"], "stage 2")

    def assert_same_files(self, output, reference, names=("cases.csv", "summary.json")):
        for name in names:
            self.assertEqual((output / name).read_text(), (reference / name).read_text(), name)

    @unittest.skipUnless(IN_PROCESS, "the binding is not loaded in this build")
    def test_in_process_cases_are_the_programs_for_any_number_of_workers_or_ranks(self):
        # Flown in process, the cases have the results of the program run once per case.
        self.assert_same_files(self.dir / "local_program", self.dir / "local")
        reference = (self.dir / "local" / "cases.csv").read_text()
        command, reason = mpirun_command()
        if command is None:
            self.skipTest(reason)
        mpi = self.run_mc(self.campaign, "-q", output=self.dir / "mpi", prefix=command)
        self.assertEqual(mpi.returncode, 0, mpi.stderr)
        self.assertEqual((self.dir / "mpi" / "cases.csv").read_text(), reference)

    @unittest.skipUnless(IN_PROCESS, "the binding is not loaded in this build")
    def test_precision_ends_the_campaign_with_the_batch_that_reaches_it(self):
        thrust = ["stage1", "thrust"]
        short = {"base": str(SOUNDING), "cases": 3000, "seed": 3, "orbit": False,
                 "dispersions": [  # a short hop of a flight, and a footprint of some spread
                     {"path": thrust + ["burn end time(time of each stage)[s]"],
                      "distribution": "normal", "mean": 5.0, "sigma": 0.1},
                     {"path": ["stage1", "attitude", "elevation offset[deg]"],
                      "distribution": "normal", "sigma": 1.0},
                     {"path": ["stage1", "attitude", "azimth offset[deg]"],
                      "distribution": "normal", "sigma": 2.0}]}
        path = self.write_campaign("precision.json", short)
        run = self.run_mc(path, "--precision", "0.04", "--jobs", "3",
                          output=self.dir / "precision")
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = self.rows(self.dir / "precision")
        cases = len(rows)
        self.assertEqual([int(row["case"]) for row in rows], list(range(cases)))
        self.assertIn(f"below 0.04 reached with {cases} cases", run.stderr)
        summary = json.loads((self.dir / "precision" / "summary.json").read_text())
        self.assertEqual((summary["cases"], summary["succeeded"] + summary["failed"]),
                         (cases, cases))
        section = summary["precision"]
        self.assertEqual((section["reached"], section["case limit"], section["batches"]),
                         (True, 3000, cases // precision.BATCH))
        self.assertLess(max(v for k, v in section["flights"][0].items() if k != "flight"), 0.04)
        # The rows themselves reach it with the last of them, and not before.
        watch = precision.Precision(0.04, campaign.load(path).flights)
        reached = [watch.add(impact_result(i, float(row["stage 1 impact lat[deg]"]),
                                           float(row["stage 1 impact lon[deg]"])))
                   for i, row in enumerate(rows)]
        self.assertEqual(reached.index(True), cases - 1)
        self.assertGreater(cases, precision.BATCH * precision.MIN_BATCHES)

    @unittest.skipUnless(IN_PROCESS, "the binding is not loaded in this build")
    def test_a_case_that_outlives_its_timeout_or_crashes_fails_alone(self):
        from quorvane.mc import flyer  # the binding
        fly = flyer.fly_case

        def held_back(vehicle, setup, index, values):
            while index == 1:  # case 1 never ends by itself: it waits for its end
                signal.pause()
            return fly(vehicle, setup, index, values)

        path = ["calculate condition", "time step for output[s]"]
        doc = {"base": str(SOUNDING), "cases": 4, "seed": 1, "dispersions": [
            {"path": path, "distribution": "list", "values": [0.1, 0.2, 0.1, 0.1]}]}
        setup = Setup.of(campaign.load(self.write_campaign("long.json", doc)), "in-process",
                         None, keep=())
        for timeout, crash, status, message in (
                (0.3, None, -signal.SIGKILL, "timeout: killed after 0.3 s"),
                (None, signal.SIGSEGV, -signal.SIGSEGV, "killed by signal SIGSEGV")):
            with self.subTest(message=message), \
                    unittest.mock.patch.object(flyer, "fly_case", held_back):
                # The timeout for the held case alone: the others may take as long as they do.
                setup.timeout = None
                runner = flyer.VehicleRunner(setup, str(self.work), str(SOUNDING.parent))
                runner.hand([0])
                runner.hand([1])
                self.assertTrue(runner.run(0).ok)
                setup.timeout = timeout
                if crash:  # the child held in case 1, with case 2 handed to it as well
                    killer = threading.Timer(0.3, os.kill, (runner.child[0], crash))
                    killer.start()
                runner.hand([2])
                failed = runner.run(1)
                self.assertEqual((failed.index, failed.status, failed.message),
                                 (1, status, message))
                setup.timeout = None
                # A fresh child flies the case the last one was handed and never flew.
                runner.hand([3])
                self.assertEqual([(r.index, r.ok) for r in (runner.run(2), runner.run(3))],
                                 [(2, True), (3, True)])
                runner.close()
                self.assertIsNone(runner.child)

    @unittest.skipUnless(IN_PROCESS, "the binding is not loaded in this build")
    def test_a_case_that_times_out_or_crashes_inside_a_batch_fails_alone(self):
        """Cases handed to the flying process as two batches, 0-4 and 5-6: the one that never
        ends or that ends its process, in the middle of a batch or last of it, fails with the
        message of a case flown alone; every other case comes back once, as a clean run flies
        it (those after it flown by a fresh process)."""
        from quorvane.mc import flyer  # the binding
        fly = flyer.fly_case
        elevation = ["stage1", "attitude", "elevation offset[deg]"]
        doc = {"base": str(SOUNDING), "cases": 7, "seed": 5, "orbit": False, "dispersions": [
            {"path": elevation, "distribution": "normal", "sigma": 2.0}]}
        setup = Setup.of(campaign.load(self.write_campaign("batched.json", doc)), "in-process",
                         None, keep=())
        batches = [[0, 1, 2, 3, 4], [5, 6]]

        def flown(runner):
            results = {}
            for batch in batches:
                runner.hand(batch)
            while runner.busy:
                for result in runner.collect():
                    self.assertNotIn(result.index, results)
                    results[result.index] = result
            runner.close()
            return results

        clean = flown(flyer.VehicleRunner(setup, str(self.work), str(SOUNDING.parent)))
        self.assertEqual(sorted(clean), list(range(7)))
        self.assertTrue(all(r.ok for r in clean.values()))

        def faulty(case, fault):
            def fly_case(vehicle, setup, index, values):
                if index == case and fault == "crash":
                    signal.signal(signal.SIGSEGV, signal.SIG_DFL)
                    os.kill(os.getpid(), signal.SIGSEGV)
                while index == case:  # never ends by itself
                    signal.pause()
                return fly(vehicle, setup, index, values)
            return fly_case

        for case, fault, status, message in (
                (2, "timeout", -signal.SIGKILL, "timeout: killed after 0.5 s"),
                (4, "timeout", -signal.SIGKILL, "timeout: killed after 0.5 s"),
                (2, "crash", -signal.SIGSEGV, "killed by signal SIGSEGV"),
                (4, "crash", -signal.SIGSEGV, "killed by signal SIGSEGV"),
                (6, "crash", -signal.SIGSEGV, "killed by signal SIGSEGV")):
            with self.subTest(case=case, fault=fault), \
                    unittest.mock.patch.object(flyer, "fly_case", faulty(case, fault)):
                setup.timeout = 0.5 if fault == "timeout" else None
                results = flown(flyer.VehicleRunner(setup, str(self.work), str(SOUNDING.parent)))
                setup.timeout = None
                self.assertEqual(sorted(results), list(range(7)))
                failed = results.pop(case)
                self.assertEqual((failed.status, failed.message, failed.values),
                                 (status, message, clean[case].values))
                self.assertEqual({i: (r.status, r.values, r.flights) for i, r in results.items()},
                                 {i: (0, clean[i].values, clean[i].flights) for i in results})

    def test_a_load_warning_shows_once_per_campaign(self):
        """A vehicle too heavy for its thrust warns at its load: once in the campaign, not per
        case, whichever engine flies the cases (each case's mass, so its warning's text,
        differs)."""
        vehicle = self.dir / "heavy_vehicle"
        shutil.copytree(SOUNDING.parent, vehicle)
        doc = json.loads(SOUNDING.read_text())
        doc["stage1"]["thrust"]["const thrust vac[N]"] = 12000.0
        (vehicle / "heavy.json").write_text(json.dumps(doc))
        heavy = self.write_campaign("heavy.json", {
            "base": str(vehicle / "heavy.json"), "cases": 4, "seed": 1, "orbit": False,
            "dispersions": [{"path": ["stage1", "mass initial[kg]"], "distribution": "normal",
                             "offset": 0.0, "sigma": 5.0}]})
        for engine in ("in-process", "program") if IN_PROCESS else ("program",):
            with self.subTest(engine=engine):
                run = self.run_mc(heavy, "--jobs", "2", "-q", "--engine", engine,
                                  output=self.dir / f"heavy_{engine}")
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr.count("the vehicle cannot lift off"), 1, run.stderr)


class StartUpTest(CampaignFiles, unittest.TestCase):
    """Campaigns that cannot run: one ERROR line naming the file and key, before any case."""

    @classmethod
    def setUpClass(cls):
        cls.make_dir()

    def run_in_process(self, campaign, *options):
        """(exit status, standard error) of quorvane-mc run in this process: start-up errors
        need no interpreter of their own."""
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            status = cli.main([str(campaign), "-q", "-o", str(self.dir / "out"), *ENGINE,
                               *options])
        return status, stderr.getvalue()

    def test_optional_keys_the_base_file_omits_are_dispersed_from_their_defaults(self):
        parameters = json.loads(SOUNDING.read_text())
        del parameters["stage1"]["thrust"]["thrust coefficient[-]"]
        del parameters["calculate condition"][
            "variation ratio of air density[%](-100to100, default=0)"]
        base = self.dir / "omitting" / "param_sample.json"
        shutil.copytree(SOUNDING.parent, base.parent)
        base.write_text(json.dumps(parameters))
        doc = {"base": str(base), "cases": 3, "seed": 1, "dispersions": [
            {"path": ["stage1", "thrust", "thrust coefficient[-]"], "distribution": "normal",
             "offset": 0.01, "sigma": 0.01},
            {"path": ["calculate condition",
                      "variation ratio of air density[%](-100to100, default=0)"],
             "distribution": "uniform", "low": -5, "high": 5},
            {"name": "gravity", "path": ["calculate condition", "gravity model(str)"],
             "distribution": "list", "values": ["J2 gravitation", "J2 along the vertical"]}]}
        loaded = campaign.load(self.write_campaign("omitting.json", doc))
        self.assertEqual(loaded.dispersions[0].center, 1.01)  # the default 1 and the offset
        self.assertEqual(loaded.base["stage1"]["thrust"]["thrust coefficient[-]"], 1)
        self.assertEqual(loaded.base["calculate condition"]["gravity model(str)"],
                         "J2 along the vertical")
        self.assertNotIn("J2 gravitation", loaded.tables)
        for engine in ("in-process", "program") if IN_PROCESS else ("program",):
            with self.subTest(engine=engine):
                output = self.dir / f"omitting_{engine}"
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    status = cli.main([str(self.dir / "omitting.json"), "-q", "-o", str(output),
                                       "--engine", engine])
                self.assertEqual(status, 0, stderr.getvalue())
                with open(output / "cases.csv") as file:
                    cases = list(csv.DictReader(file))
                self.assertEqual([c["exit status"] for c in cases], ["0", "0", "0"])
                self.assertEqual([c["gravity"] for c in cases],
                                 ["J2 gravitation", "J2 along the vertical", "J2 gravitation"])

    def test_start_up_errors_name_what_is_wrong(self):
        base = {"base": str(SOUNDING), "cases": 3, "seed": 1}
        thrust = ["stage1", "thrust", "thrust coefficient[-]"]

        def normal(**extra):
            return [dict({"path": thrust, "distribution": "normal", "sigma": 0.1}, **extra)]

        cases = [
            ({"cases": 3, "seed": 1, "dispersions": []}, "base: required key missing"),
            (dict(base, dispersions=[], sigma=1), "sigma: unknown key"),
            (dict(base, base="missing.json", dispersions=[]), "missing.json not found"),
            (dict(base, cases=0, dispersions=[]), "cases: must be an integer of at least 1"),
            (dict(base, seed=-2, dispersions=[]), "seed: must be an integer of at least 0"),
            (dict(base, dispersions={}), "dispersions: must be a list"),
            (dict(base, dispersions=[{"path": ["stage1", "thrust", "thrust coef"],
                                      "distribution": "normal", "sigma": 1}]),
             'dispersions[0].path: ["stage1", "thrust", "thrust coef"]: key not in the base'
             ' file nor read with a default; the keys there: "Isp coefficient[-]", '),
            (dict(base, dispersions=[{"path": ["stage2", "thrust", "thrust coefficient[-]"],
                                      "distribution": "normal", "sigma": 1}]),
             '["stage2"]: key not in the base file nor read with a default; the keys there: '
             '"atmosphere", "calculate condition", "launch", "name(str)", "stage1", '
             '"wind"'),
            (dict(base, dispersions=[{"path": ["launch", "position LLH[deg,deg,m]", 3],
                                      "distribution": "uniform", "low": 0, "high": 1}]),
             "index out of range (array of 3)"),
            (dict(base, dispersions=[{"path": ["name(str)"], "distribution": "uniform",
                                      "low": 0, "high": 1}]), "not a number"),
            (dict(base, dispersions=normal(distribution="gauss")),
             'dispersions[0].distribution: "gauss" is not one of'),
            (dict(base, dispersions=normal(sigma=0)), "dispersions[0].sigma: must be above 0"),
            (dict(base, dispersions=normal(truncation=-1)),
             "dispersions[0].truncation: must be a number of sigmas above 0"),
            (dict(base, dispersions=normal(mean=1, offset=0)), "not both"),
            (dict(base, dispersions=normal(low=0)),
             "dispersions[0].low: unknown key for a normal distribution"),
            (dict(base, dispersions=[{"path": thrust, "distribution": "uniform", "low": 2,
                                      "high": 1}]), "low must be below high"),
            (dict(base, dispersions=[{"path": thrust, "distribution": "uniform", "low": 1,
                                      "high": 1}]), "low must be below high"),
            (dict(base, dispersions=[{"path": thrust, "distribution": "list", "values": []}]),
             "dispersions[0].values: must be a non-empty list"),
            (dict(base, dispersions=[{"path": ["calculate condition", "gravity model(str)"],
                                      "distribution": "list", "values": ["J2"]}]),
             'dispersions[0].values[0]: "J2" is not one of the texts of ["calculate condition", '
             '"gravity model(str)"]: "J2 along the vertical", "J2 gravitation"'),
            (dict(base, dispersions=normal() + normal()),
             "dispersions[1]: path already used by dispersions[0]"),
            (dict(base, dispersions=[], output=""), "output: must be the path of a directory"),
            (dict(base, dispersions=[{"path": thrust, "distribution": "probability",
                                      "probability": 0.5}]), "not true or false"),
            (dict(base, dispersions=[{"path": ["wind", "wind file exist?(bool)"],
                                      "distribution": "probability", "probability": 1.5}]),
             "dispersions[0].probability: must lie in 0 to 1"),
            (dict(base, dispersions=[{"path": ["wind", "wind file exist?(bool)"],
                                      "distribution": "list", "values": [True, 1]}]),
             "dispersions[0].values: must all be true or false"),
        ]
        for doc, expected in cases:
            with self.subTest(expected=expected):
                status, stderr = self.run_in_process(self.write_campaign("bad.json", doc))
                self.assertEqual(status, 1, stderr)
                self.assertIn("ERROR", stderr)
                self.assertIn(expected, stderr)

        good = self.write_campaign("good.json", dict(base, dispersions=normal()))
        for options, expected in (
                (["--keep", "3"], "--keep: '3' is not within the campaign's cases 0 to 2"),
                (["--keep", "x"], "--keep: 'x' is not a case index"),
                (["--quorvane", str(self.dir / "none")], "is not an executable file"),
                (["--jobs", "0"], "--jobs: must be at least 1"),
                (["--cases", "0"], "--cases: must be at least 1"),
                (["--precision", "1"], "--precision: must be a relative standard error above 0"),
                (["-r", "stage 2 within 1 km of the mean at 90 %, 90 % confidence"],
                 "--requirement: 'stage 2 within 1 km of the mean at 90 %, 90 % confidence': "
                 "the campaign has no flight 'stage 2'"),
                (["--cases", "2", "--keep", "2"], "within the campaign's cases 0 to 1")):
            with self.subTest(options=options):
                status, stderr = self.run_in_process(good, *options)
                self.assertEqual(status, 1, stderr)
                self.assertIn(expected, stderr)

        # A base file whose table is missing, and one whose own run fails.
        vehicle = self.dir / "vehicle"
        vehicle.mkdir(exist_ok=True)
        doc = json.loads(SOUNDING.read_text())
        (vehicle / "param.json").write_text(json.dumps(doc))
        status, stderr = self.run_in_process(self.write_campaign("tables.json", dict(
            base, base=str(vehicle / "param.json"), dispersions=[])))
        self.assertEqual(status, 1)
        self.assertIn('"aero", "axial coefficient file name(str)"]: table file', stderr)
        self.assertIn("CA_sounding.csv not found", stderr)
        doc["stage1"]["mass initial[kg]"] = -1.0
        (vehicle / "param.json").write_text(json.dumps(doc))
        shutil.copy(SOUNDING.parent / "CA_sounding.csv", vehicle)
        status, stderr = self.run_in_process(self.write_campaign("nominal.json", dict(
            base, base=str(vehicle / "param.json"), dispersions=[])))
        self.assertEqual(status, 1)
        self.assertIn("the base file's own run fails", stderr)
        self.assertIn("mass initial[kg]", stderr)


    def test_help_names_every_option(self):
        stdout = io.StringIO()
        with contextlib.redirect_stdout(stdout), self.assertRaises(SystemExit) as stop:
            cli.main(["--help"])
        self.assertEqual(stop.exception.code, 0)
        self.assertIn("99 %, 90 % confidence", stdout.getvalue())

    def test_an_output_directory_with_results_is_replaced_only_by_force(self):
        here = self.dir / "here"
        here.mkdir()
        doc = {"base": str(SOUNDING), "cases": 50, "seed": 1, "dispersions": [],
               "output": "named"}
        path = self.write_campaign("output.json", doc)

        def run(*options):
            stderr = io.StringIO()
            with contextlib.chdir(here), contextlib.redirect_stderr(stderr):
                status = cli.main([str(path), "-q", "--jobs", "1", *ENGINE, *options])
            return status, stderr.getvalue()

        # The campaign's own output directory, with the file's count of cases overridden.
        self.assertEqual(run("--cases", "2"), (0, ""))
        self.assertEqual(len(self.rows(here / "named")), 2)
        (here / "named" / "old.txt").write_text("an earlier campaign's file")
        (here / "file").write_text("")
        for options, expected in (
                ((), "named exists and is not empty: give --force"),
                (("-o", str(here / "file")), "file exists and is not a directory"),
                (("-o", str(self.dir), "--force"), "holds the working directory"),
                (("-o", str(here), "--force"), "holds the working directory")):
            with self.subTest(options=options):
                status, stderr = run("--cases", "1", *options)
                self.assertEqual(status, 1, stderr)
                self.assertIn(expected, stderr)
        self.assertEqual(len(self.rows(here / "named")), 2)
        self.assertEqual(run("--cases", "1", "--force"), (0, ""))
        self.assertEqual(len(self.rows(here / "named")), 1)
        self.assertFalse((here / "named" / "old.txt").exists())

    def test_hostile_files_give_one_clean_line(self):
        """Files that once ended in a traceback, or wrote what no case file may hold."""
        vehicle = self.dir / "hostile"
        vehicle.mkdir(exist_ok=True)
        shutil.copy(SOUNDING.parent / "CA_sounding.csv", vehicle)
        good_base = SOUNDING.read_text()
        start = f'{{"base": "{vehicle / "param.json"}", "cases": 3, "seed": 1, '
        deep = "[" * 100000 + "]" * 100000
        # (campaign text, base file text, options, what the line says)
        cases = [
            (start + '"dispersions": [], "timeout[s]": 1e300}', good_base, [],
             "timeout[s]: must be a number of seconds above 0 and at most 1e+09"),
            (start + f'"dispersions": [], "description": {deep}}}', good_base, [],
             "campaign file is nested deeper than 64 levels"),
            (start + '"dispersions": [], "x": ' + "[" * 70 + "]" * 70 + "}", good_base, [],
             "campaign file is nested deeper than 64 levels"),
            (start + '"dispersions": [{"name": "\\ud800", "path": ["stage1", "mass initial'
                     '[kg]"], "distribution": "normal", "sigma": 1}]}', good_base, [],
             'dispersions", 0, "name"]: the text holds a lone surrogate'),
            (start + '"dispersions": []}', good_base[:-2] + ', "\\udc00": 1}', [],
             "base parameter file: [\"\\udc00\"]: the key holds a lone surrogate"),
            (start + '"dispersions": []}', good_base[:-2] + ', "big": 1e400}', [],
             'base parameter file: ["big"]: the number is beyond the range of a double'),
            (start + '"dispersions": []}', good_base[:-2] + f', "deep": {deep}}}', [],
             "base parameter file is nested deeper than 64 levels"),
            (start.replace('"cases": 3', '"cases": 1000000000000000') + '"dispersions": []}',
             good_base, ["--keep", "0-99999999999999", "--workdir", str(self.dir / "none")],
             "--workdir:"),
            (b"\xff\xfe{}", good_base, [], "campaign file is not UTF-8 text"),
        ]
        for campaign_text, base_text, options, expected in cases:
            with self.subTest(expected=expected):
                (vehicle / "param.json").write_text(base_text)
                path = self.dir / "hostile.json"
                if isinstance(campaign_text, bytes):
                    path.write_bytes(campaign_text)
                else:
                    path.write_text(campaign_text)
                status, stderr = self.run_in_process(path, *options)
                self.assertEqual(status, 1, stderr)
                self.assertEqual(len(stderr.splitlines()), 1, stderr)
                self.assertTrue(stderr.startswith("ERROR: "), stderr)
                self.assertIn(expected, stderr)


if __name__ == "__main__":
    unittest.main()
