"""Campaign statistics against scipy.stats, numpy, GeographicLib, closed forms and own files.

Sampling against the scipy.stats distributions it claims, footprints against the bivariate
normal's closed forms and scipy's quadrature, streaming moments against numpy's two-pass ones and
scipy's circular statistics, the footprint ellipsoid against WGS84 and GeographicLib, and the
cases.csv columns of kept cases against each case's own run summary and trajectory files.
"""

import csv
import json
import math
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from scipy import integrate, optimize, stats as sps

from quorvane.earth import geo
from quorvane.mc import campaign, precision, stats
from quorvane.mc.outcome import CaseResult
from quorvane.mc.sampling import case_values

HERE = pathlib.Path(__file__).resolve().parent
MC = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin")) / "quorvane-mc"
FAKE = HERE / "fake_quorvane"
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", HERE.parent / "examples"))
SOUNDING = EXAMPLES / "sounding" / "param_sample.json"
LAUNCHER = EXAMPLES / "launcher" / "param_sample.json"
Z = 3.89  # two-sided 99.99 % quantile of the standard normal: a sampling error this rare fails
KS_LEVEL = 1e-3  # the Kolmogorov-Smirnov p-value below which a sample is not its distribution


def within(test, value, expected, error, what):
    test.assertLess(abs(value - expected), Z * error,
                    f"{what}: {value!r} against {expected!r} (standard error {error:.3g})")


def run_mc(campaign_path, output, *options):
    return subprocess.run(["/usr/bin/python3", str(MC), str(campaign_path), "-o", str(output),
                           "-q", *options], capture_output=True, text=True, timeout=300)


def rows(output):
    with open(output / "cases.csv", newline="") as file:
        return list(csv.DictReader(file))


class Sampling(unittest.TestCase):
    """Every distribution form of a campaign file, drawn through campaign.load as a user writes
    it, against the scipy.stats distribution it claims."""

    N = 4000
    SEED = 21

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="test_mc_statistics_"))
        base = json.loads(SOUNDING.read_text())
        base["test"] = {}  # for the stand-in simulator
        shutil.copytree(SOUNDING.parent, cls.dir / "vehicle")
        (cls.dir / "vehicle" / "param_sample.json").write_text(json.dumps(base))
        cls.base = base
        mass = base["stage1"]["mass initial[kg]"]
        lat = base["launch"]["position LLH[deg,deg,m]"][0]
        # (dispersion as a campaign file gives it, the distribution it claims; None: a list)
        cls.forms = [
            ({"name": "normal mean", "path": ["stage1", "attitude", "elevation offset[deg]"],
              "distribution": "normal", "mean": 0.5, "sigma": 0.2}, sps.norm(0.5, 0.2)),
            ({"name": "normal offset", "path": ["stage1", "mass initial[kg]"],
              "distribution": "normal", "offset": 10.0, "sigma": 5.0},
             sps.norm(mass + 10.0, 5.0)),
            ({"name": "normal truncated", "path": ["launch", "position LLH[deg,deg,m]", 0],
              "distribution": "normal", "offset": 0.01, "sigma": 0.02, "truncation": 1.5},
             sps.truncnorm(-1.5, 1.5, loc=lat + 0.01, scale=0.02)),
            ({"name": "normal at the base", "path": ["stage1", "attitude", "azimth offset[deg]"],
              "distribution": "normal", "sigma": 2.0}, sps.norm(0.0, 2.0)),
            ({"name": "uniform", "path": ["wind", "const wind[m/s,deg]", 1],
              "distribution": "uniform", "low": 10.0, "high": 350.0}, sps.uniform(10.0, 340.0)),
            ({"name": "list", "path": ["wind", "const wind[m/s,deg]", 0], "distribution": "list",
              "values": [1.0, 2.5, 4.0]}, None),
        ]
        cls.path = cls.dir / "campaign.json"
        cls.path.write_text(json.dumps({"base": "vehicle/param_sample.json", "cases": 5,
                                        "seed": cls.SEED,
                                        "dispersions": [d for d, _ in cls.forms]}))
        cls.campaign = campaign.load(cls.path)
        cls.draws = np.array([case_values(cls.SEED, i, cls.campaign.dispersions)
                              for i in range(cls.N)])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_each_form_draws_its_distribution(self):
        for k, (item, dist) in enumerate(self.forms):
            if dist is None:
                continue
            with self.subTest(form=item["name"]):
                x = self.draws[:, k]
                sigma = dist.std()
                within(self, x.mean(), dist.mean(), sigma / math.sqrt(self.N), "mean")
                # The sample sigma's standard error, sigma sqrt((excess kurtosis + 2) / 4n).
                excess = float(dist.stats(moments="k"))
                within(self, x.std(ddof=1), sigma,
                       sigma * math.sqrt((excess + 2.0) / (4.0 * self.N)), "sigma")
                self.assertGreater(sps.kstest(x, dist.cdf).pvalue, KS_LEVEL)
                low, high = dist.support()
                self.assertTrue(np.all((x >= low) & (x <= high)), "outside the support")

    def test_truncation_is_never_passed_and_reached_closely(self):
        k = [f[0]["name"] for f in self.forms].index("normal truncated")
        centre = self.base["launch"]["position LLH[deg,deg,m]"][0] + 0.01
        x = self.draws[:, k]
        self.assertLessEqual(np.max(np.abs(x - centre)), 1.5 * 0.02)
        self.assertGreater(np.max(np.abs(x - centre)), 0.99 * 1.5 * 0.02)

    def test_list_cycles_over_the_cases(self):
        k = len(self.forms) - 1
        self.assertEqual(list(self.draws[:7, k]), [1.0, 2.5, 4.0, 1.0, 2.5, 4.0, 1.0])

    def test_each_case_flies_the_base_value_plus_its_draw(self):
        # The documented stream: one uniform number per dispersion, in list order, from
        # (seed, case index); a normal by the inverse of its distribution function.
        output = self.dir / "out"
        run = run_mc(self.path, output, "--engine", "program", "--quorvane", str(FAKE),
                     "--keep", "0-4")
        self.assertEqual(run.returncode, 0, run.stderr)
        table = rows(output)
        self.assertEqual(len(table), 5)
        for row in table:
            case = int(row["case"])
            stream = np.random.Generator(np.random.PCG64(
                np.random.SeedSequence(self.SEED, spawn_key=(case,))))
            u = stream.random(len(self.forms))
            flown = json.loads((output / "trajectories" / f"case_{case}" /
                                "param.json").read_text())
            for k, (item, dist) in enumerate(self.forms):
                with self.subTest(case=case, form=item["name"]):
                    node = flown
                    for key in item["path"]:
                        node = node[key]
                    self.assertEqual(float(row[item["name"]]), node)  # cases.csv: what flew
                    if dist is None:
                        self.assertEqual(node, item["values"][case % 3])
                    else:
                        self.assertAlmostEqual(node, dist.ppf(u[k]),
                                               delta=1e-9 * max(1.0, abs(node)))
            # What no dispersion names flies as the base file holds it.
            self.assertEqual(flown["stage1"]["thrust"], self.base["stage1"]["thrust"])


def cep_by_quadrature(s1, s2):
    """The CEP of independent normals with sigmas s1, s2, from the polar form of the bivariate
    normal: P(R <= r) = 1 / (2 pi s1 s2) x integral over theta of s(theta)^2 (1 - exp(-r^2 /
    (2 s(theta)^2))), 1 / s^2 = cos^2 / s1^2 + sin^2 / s2^2; scipy's quad and brentq."""
    def probability(r):
        def integrand(t):
            w = math.cos(t) ** 2 / s1 ** 2 + math.sin(t) ** 2 / s2 ** 2
            return (1.0 - math.exp(-0.5 * r * r * w)) / w
        value = integrate.quad(integrand, 0.0, 0.5 * math.pi, epsabs=1e-15, epsrel=1e-13)[0]
        return 2.0 * value / (math.pi * s1 * s2)
    return optimize.brentq(lambda r: probability(r) - 0.5, 1e-3 * s1, 3.0 * s1, xtol=1e-14)


class Footprint(unittest.TestCase):
    """Impact points drawn from a known bivariate normal in the tangent plane (no flight)."""

    CENTRE = (35.0, 139.0)
    MAJOR, MINOR, AZIMUTH = 6.0, 2.0, 30.0  # [km], [km], [deg] clockwise from north
    N = 4000

    @classmethod
    def setUpClass(cls):
        rng = np.random.default_rng(5)
        t = math.radians(cls.AZIMUTH)
        z = rng.standard_normal((cls.N, 2))
        east = cls.MAJOR * z[:, 0] * math.sin(t) + cls.MINOR * z[:, 1] * math.cos(t)
        north = cls.MAJOR * z[:, 0] * math.cos(t) - cls.MINOR * z[:, 1] * math.sin(t)
        plane = geo.TangentPlane(*cls.CENTRE)
        cls.points = [plane.lat_lon(e, n) for e, n in zip(east, north)]
        cls.accumulator = stats.ImpactAccumulator()
        for lat, lon in cls.points:
            cls.accumulator.add(lat, lon)
        cls.summary = cls.accumulator.summary()

    def test_mean_point_ellipses_and_cep_within_their_sampling_error(self):
        s, n = self.summary, self.N
        mean = s["mean point"]
        east, north = geo.TangentPlane(*self.CENTRE).east_north(mean["lat[deg]"],
                                                                 mean["lon[deg]"])
        t = math.radians(self.AZIMUTH)
        sigma_east = math.hypot(self.MAJOR * math.sin(t), self.MINOR * math.cos(t))
        sigma_north = math.hypot(self.MAJOR * math.cos(t), self.MINOR * math.sin(t))
        within(self, east, 0.0, sigma_east / math.sqrt(n), "mean east")
        within(self, north, 0.0, sigma_north / math.sqrt(n), "mean north")
        # A normal's sample sigma has the standard error sigma / sqrt(2 n).
        within(self, s["sigma east[km]"], sigma_east, sigma_east / math.sqrt(2 * n), "east")
        within(self, s["sigma north[km]"], sigma_north, sigma_north / math.sqrt(2 * n), "north")
        for k in (1, 3):
            ellipse = s[f"ellipse {k}-sigma"]
            within(self, ellipse["semi-major axis[km]"], k * self.MAJOR,
                   k * self.MAJOR / math.sqrt(2 * n), f"{k}-sigma semi-major axis")
            within(self, ellipse["semi-minor axis[km]"], k * self.MINOR,
                   k * self.MINOR / math.sqrt(2 * n), f"{k}-sigma semi-minor axis")
            # The principal direction's standard error: sqrt(l1 l2) / ((l1 - l2) sqrt(n)) rad.
            l1, l2 = self.MAJOR ** 2, self.MINOR ** 2
            within(self, ellipse["orientation[deg]"], self.AZIMUTH,
                   math.degrees(math.sqrt(l1 * l2) / (l1 - l2) / math.sqrt(n)), "orientation")
            self.assertEqual(ellipse["probability[-]"], 1.0 - math.exp(-0.5 * k * k))
        # The CEP of the estimated axes against the true one; its error is about that of an
        # axis (the CEP is nearly their weighted sum).
        within(self, s["cep[km]"], cep_by_quadrature(self.MAJOR, self.MINOR),
               self.MAJOR / math.sqrt(2 * n), "CEP")
        # Half the points lie within the CEP of the mean point: a binomial count.
        plane = geo.TangentPlane(mean["lat[deg]"], mean["lon[deg]"])
        inside = sum(math.hypot(*plane.east_north(*p)) <= s["cep[km]"] for p in self.points)
        within(self, inside, n / 2, math.sqrt(n / 4), "points within the CEP")

    def test_streaming_covariance_is_numpys_two_pass_sample_covariance(self):
        mean = self.summary["mean point"]
        plane = geo.TangentPlane(mean["lat[deg]"], mean["lon[deg]"])
        offsets = np.array([plane.east_north(*p) for p in self.points])
        expected = np.cov(offsets.T)  # n - 1 in the denominator
        got = np.array(self.summary["covariance east-north[km2]"])
        # Sums in ECEF against numpy's of the plane's offsets: apart by ulps, far below 1e-9.
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-9)
        self.assertAlmostEqual(self.summary["sigma east[km]"], math.sqrt(expected[0, 0]),
                               delta=1e-9)
        self.assertAlmostEqual(self.summary["sigma north[km]"], math.sqrt(expected[1, 1]),
                               delta=1e-9)
        # The eigen decomposition numpy gives of the same matrix.
        values, vectors = np.linalg.eigh(expected)
        one = self.summary["ellipse 1-sigma"]
        self.assertAlmostEqual(one["semi-major axis[km]"], math.sqrt(values[1]), delta=1e-9)
        self.assertAlmostEqual(one["semi-minor axis[km]"], math.sqrt(values[0]), delta=1e-9)
        azimuth = math.degrees(math.atan2(vectors[0, 1], vectors[1, 1])) % 180.0
        self.assertAlmostEqual(one["orientation[deg]"], azimuth, delta=1e-7)

    def test_cep_against_the_rayleigh_closed_form_and_quadrature(self):
        # Equal axes: R is Rayleigh, its median sigma sqrt(2 ln 2) (scipy.stats.rayleigh).
        for sigma in (0.3, 1.0, 7.5):
            self.assertAlmostEqual(stats.cep(sigma, sigma) / sps.rayleigh(scale=sigma).median(),
                                   1.0, delta=1e-12)
        # Unequal axes, from a line (the median of |z|: Phi^-1(0.75) = 0.6745) to a circle.
        self.assertAlmostEqual(stats.cep(1.0, 0.0), sps.norm.ppf(0.75), delta=1e-6)
        for ratio in (0.05, 0.1, 0.2, 0.3, 0.5, 0.7, 0.9):
            with self.subTest(ratio=ratio):
                self.assertAlmostEqual(stats.cep(2.0, 2.0 * ratio),
                                       cep_by_quadrature(2.0, 2.0 * ratio), delta=1e-9)

    def test_sample_covariance_of_two_points(self):
        # Two points 2 km apart east-west: the sample variance is (1 + 1) / (2 - 1) = 2 km2.
        plane = geo.TangentPlane(*self.CENTRE)
        accumulator = stats.ImpactAccumulator()
        for e in (-1.0, 1.0):
            accumulator.add(*plane.lat_lon(e, 0.0))
        s = accumulator.summary()
        self.assertAlmostEqual(s["covariance east-north[km2]"][0][0], 2.0, delta=1e-8)
        self.assertAlmostEqual(s["sigma east[km]"], math.sqrt(2.0), delta=1e-8)
        self.assertAlmostEqual(s["sigma north[km]"], 0.0, delta=1e-6)


class Geodesy(unittest.TestCase):
    def test_footprint_ellipsoid_is_wgs84(self):
        # WGS84's published semi-minor axis 6356752.3142 m, and the geodesic distance of
        # GeographicLib along 0.1 deg of meridian against the tangent plane's (less s^3 / 6 M^2
        # of its projection, 6 mm).
        self.assertAlmostEqual(geo.ecef_from_geodetic(90.0, 0.0)[2], 6356752.3142, delta=1e-4)
        from geographiclib.geodesic import Geodesic
        arc = Geodesic.WGS84.Inverse(45.0, 10.0, 45.1, 10.0)["s12"]
        _, north = geo.TangentPlane(45.0, 10.0).east_north(45.1, 10.0)
        self.assertAlmostEqual(north * 1000.0, arc - arc ** 3 / (6 * 6367438.0 ** 2), delta=0.01)


class Scalars(unittest.TestCase):
    """The streaming moments of cases.csv's columns against numpy and scipy on the same data."""

    def test_welford_is_the_two_pass_sample_mean_and_sigma(self):
        rng = np.random.default_rng(3)
        # A large offset and a small spread: where a one-pass sum of squares loses its digits.
        for offset, spread, n in ((1e6, 1e-2, 5000), (0.0, 3.0, 1000), (-40.0, 0.5, 2)):
            with self.subTest(offset=offset, n=n):
                x = offset + spread * rng.standard_normal(n)
                accumulator = stats.ScalarAccumulator()
                for v in x:
                    accumulator.add(float(v))
                s = accumulator.summary()
                self.assertEqual(s["count"], n)
                # Running sums and numpy's pairwise ones round apart: some ulps of the offset in
                # the mean, eps offset / spread (1e-8 at 1e6 and 1e-2) in the sigma.
                self.assertAlmostEqual(s["mean"], float(np.mean(x)), delta=1e-12 * abs(offset)
                                       + 1e-12)
                self.assertAlmostEqual(s["sigma"] / float(np.std(x, ddof=1)), 1.0, delta=1e-8)
                self.assertEqual((s["min"], s["max"]), (float(x.min()), float(x.max())))
        one = stats.ScalarAccumulator()
        one.add(5.0)
        self.assertIsNone(one.summary()["sigma"])  # no sample sigma of one value

    def test_circular_mean_and_sigma_are_scipys(self):
        rng = np.random.default_rng(4)
        # A wrapped normal of 10 deg about 355 deg: its circular sigma sqrt(-2 ln R) is 10 deg.
        x = (355.0 + 10.0 * rng.standard_normal(4000)) % 360.0
        accumulator = stats.AngleAccumulator()
        for v in x:
            accumulator.add(float(v))
        s = accumulator.summary()
        # 4000 sines and cosines summed in two orders: 1e-9 deg is thousands of their ulps.
        self.assertAlmostEqual(s["mean"], math.degrees(sps.circmean(np.radians(x))), delta=1e-9)
        self.assertAlmostEqual(s["circular sigma"], math.degrees(sps.circstd(np.radians(x))),
                               delta=1e-9)
        within(self, s["circular sigma"], 10.0, 10.0 / math.sqrt(2 * len(x)), "circular sigma")
        within(self, (s["mean"] - 355.0 + 180.0) % 360.0 - 180.0, 0.0,
               10.0 / math.sqrt(len(x)), "circular mean")


class Precision(unittest.TestCase):
    def test_first_decision_after_ten_batches_of_fifty(self):
        # Batch means want 10 to 30 batches (Schmeiser 1982): a target any batch meets is
        # reached with case 500, the end of the tenth batch of 50, and not before.
        rng = np.random.default_rng(6)
        plane = geo.TangentPlane(35.0, 139.0)
        watch = precision.Precision(10.0, [campaign.Flight(1, False)])
        for i in range(1000):
            point = plane.lat_lon(*rng.standard_normal(2))
            result = CaseResult(i, [], 0, "", [{"impact lat[deg]": point[0],
                                               "impact lon[deg]": point[1]}])
            if watch.add(result):
                break
        self.assertEqual(i + 1, 500)
        self.assertEqual(watch.summary()["batches"], 10)


@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "QUORVANE_EXE names no simulator")
class CasesAgainstTheirFlights(unittest.TestCase):
    """Every per-flight column of cases.csv for kept cases of the launcher, against the case's
    own run summary (the same digits) and its trajectory files."""

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="test_mc_statistics_"))
        path = cls.dir / "launcher.json"
        path.write_text(json.dumps({"base": str(LAUNCHER), "cases": 3, "seed": 2,
                                    "dispersions": [
            {"path": ["stage1", "attitude", "elevation offset[deg]"], "distribution": "normal",
             "sigma": 0.1},
            {"path": ["stage2", "attitude", "azimth offset[deg]"], "distribution": "normal",
             "sigma": 0.1}]}))
        cls.campaign = campaign.load(path)
        cls.output = cls.dir / "out"
        # Kept cases fly by the program (which writes their files), also in a sanitizer build.
        cls.mc = run_mc(path, cls.output, "--keep", "0-2", "--jobs", "2", "--engine", "program")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def flown(self, case):
        folder = self.output / "trajectories" / f"case_{case}" / "output"
        summary = json.loads((folder / "launcher_summary.json").read_text())
        return folder, summary

    def test_every_flight_column_is_its_summary_value(self):
        self.assertEqual(self.mc.returncode, 0, self.mc.stderr)
        # (column suffix, event or "end", summary field)
        columns = (("impact lat[deg]", "end", "latitude_deg"),
                   ("impact lon[deg]", "end", "longitude_deg"),
                   ("impact time[s]", "end", "time_s"),
                   ("apogee time[s]", "apogee", "time_s"),
                   ("apogee altitude[m]", "apogee", "altitude_m"),
                   ("max-Q time[s]", "max dynamic pressure", "time_s"),
                   ("max-Q[Pa]", "max dynamic pressure", "dynamic_pressure_Pa"),
                   ("burnout time[s]", "burnout", "time_s"),
                   ("burnout altitude[m]", "burnout", "altitude_m"),
                   ("burnout speed[m/s]", "burnout", "speed_inertial_m_s"))
        for row in rows(self.output):
            _, summary = self.flown(int(row["case"]))
            checked = 0
            for record in summary["flights"]:
                label = (f"stage {record['stage']}"
                         + (" dumping product" if record["kind"] == "dumping product" else ""))
                for suffix, event, key in columns:
                    name = f"{label} {suffix}"
                    if name not in row:
                        continue
                    if event == "end":
                        found = [record["end"]] if record["end"]["kind"] == "impact" else []
                    else:
                        found = [e for e in record["events"] if e["event"] == event]
                    expected = repr(float(found[-1][key])) if found else ""
                    self.assertEqual(row[name], expected, f"case {row['case']}: {name}")
                    checked += bool(found)
            self.assertGreater(checked, 25)
            orbit = summary["flights"][2]["end"]["orbit"]
            for column, key in (("semi-major axis[km]", "semi_major_axis_km"),
                                ("eccentricity[-]", "eccentricity"),
                                ("inclination[deg]", "inclination_deg"),
                                ("raan[deg]", "raan_deg"),
                                ("argument of perigee[deg]", "argument_of_perigee_deg"),
                                ("perigee altitude[km]", "perigee_altitude_km"),
                                ("apogee altitude[km]", "apogee_altitude_km")):
                self.assertEqual(row[f"orbit {column}"], repr(float(orbit[key])), column)

    def test_columns_agree_with_the_trajectory_files(self):
        self.assertEqual(self.mc.returncode, 0, self.mc.stderr)
        for row in rows(self.output):
            folder, _ = self.flown(int(row["case"]))
            for stage in (1, 2, 3):
                with self.subTest(case=row["case"], stage=stage):
                    with open(folder / f"launcher_dynamics_{stage}.csv", newline="") as file:
                        trajectory = list(csv.DictReader(file))
                    column = lambda name: [float(r[name]) for r in trajectory]  # noqa: E731
                    times = column("time(s)")
                    label = f"stage {stage}"
                    # The burnout lies on a row (the burn ends on the output grid): its speed is
                    # the inertial one, which that column gives in whole m/s, truncated.
                    burnout = float(row[f"{label} burnout time[s]"])
                    at = times.index(burnout)
                    self.assertEqual(math.floor(float(row[f"{label} burnout speed[m/s]"])),
                                     column("inertial velocity(m/s)")[at])
                    self.assertAlmostEqual(float(row[f"{label} burnout altitude[m]"]) /
                                           column("altitude(m)")[at], 1.0, delta=1e-7)
                    # The apogee is located between the rows: at or above every row, and
                    # within what one second of flight changes.
                    top = max(column("altitude(m)"))
                    apogee = float(row[f"{label} apogee altitude[m]"])
                    self.assertGreaterEqual(apogee, top * (1 - 1e-8))
                    self.assertLess(apogee - top, 50.0)
                    # The maximum dynamic pressure is that of the integrator's accepted
                    # steps, which the rows between them may pass by a little (in orbit, where
                    # it is nothing but the model's thinnest air, by more).
                    q = max(column("dynamic pressure(Pa)"))
                    if q > 1.0:
                        self.assertAlmostEqual(float(row[f"{label} max-Q[Pa]"]) / q, 1.0,
                                               delta=0.01)
                    if row[f"{label} impact lat[deg]"]:
                        last = trajectory[-1]
                        self.assertLess(float(row[f"{label} impact time[s]"]) - times[-1], 1.0)
                        self.assertAlmostEqual(float(row[f"{label} impact lat[deg]"]),
                                               float(last["lat(deg)"]), delta=0.01)
                        self.assertAlmostEqual(float(row[f"{label} impact lon[deg]"]),
                                               float(last["lon(deg)"]), delta=0.01)


if __name__ == "__main__":
    unittest.main()
