"""Sensitivity of campaign results: Sobol indices against the Ishigami function's closed forms
(Ishigami and Homma 1990; Sobol' and Levitan 1999), regression coefficients against a linear
model's and Ishigami's closed forms and Spearman's rho against scipy, and Saltelli designs of the
sounding rocket flown by quorvane-mc (a do-nothing input, reproducibility, errors)."""

import json
import math
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from quorvane import mc
from quorvane.earth import geo
from quorvane.mc import sensitivities
from quorvane.mc.sampling import Dispersion, case_values

from test_mc import ENGINE, MC, PNG_SIGNATURE, SOUNDING, mpi_environment, \
    mpirun_command

A, B = 7.0, 0.1
# Ishigami's indices in closed form: V = a^2/8 + b pi^4/5 + b^2 pi^8/18 + 1/2,
# V1 = (1 + b pi^4/5)^2 / 2, V2 = a^2/8, V13 = 8 b^2 pi^8/225.
VARIANCE = A ** 2 / 8 + B * math.pi ** 4 / 5 + B ** 2 * math.pi ** 8 / 18 + 0.5
V1, V2, V13 = (1 + B * math.pi ** 4 / 5) ** 2 / 2, A ** 2 / 8, 8 * B ** 2 * math.pi ** 8 / 225
FIRST = (V1 / VARIANCE, V2 / VARIANCE, 0.0)  # 0.314, 0.442, 0
TOTAL = ((V1 + V13) / VARIANCE, V2 / VARIANCE, V13 / VARIANCE)  # 0.558, 0.442, 0.244


def ishigami(base_samples, seed=3):
    x = -math.pi + 2.0 * math.pi * mc.saltelli(base_samples, 3, seed=seed)
    f = np.sin(x[:, 0]) + A * np.sin(x[:, 1]) ** 2 + B * x[:, 2] ** 4 * np.sin(x[:, 0])
    return mc.sensitivity({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2]}, {"f": f},
                          base_samples=base_samples)[0]


class IndicesTest(unittest.TestCase):
    def test_closed_forms_are_the_published_values(self):
        self.assertEqual([round(v, 3) for v in FIRST + TOTAL],
                         [0.314, 0.442, 0.0, 0.558, 0.442, 0.244])

    def test_ishigami_indices_lie_in_their_intervals_which_shrink_as_one_over_root_n(self):
        widths = {}
        for n in (500, 2000):
            entry = ishigami(n)
            widths[n] = []
            for item, first, total in zip(entry["inputs"], FIRST, TOTAL):
                for key, truth in (("first order", first), ("total", total)):
                    low, high = item[f"{key} interval"]
                    self.assertLessEqual(low, truth, (n, item["input"], key))
                    self.assertGreaterEqual(high, truth, (n, item["input"], key))
                    self.assertLessEqual(low, item[key])
                    self.assertGreaterEqual(high, item[key])
                    # An interval cut at 0 (x3's S1, whose truth is 0) does not shrink so.
                    widths[n].append(high - low if low > 0.0 else None)
        # Four times the base samples: intervals half as wide, within the bootstrap's noise.
        ratios = [w / v for w, v in zip(widths[500], widths[2000]) if w and v]
        self.assertEqual(len(ratios), 5)
        self.assertAlmostEqual(float(np.mean(ratios)), 2.0, delta=0.25)
        self.assertTrue(all(1.5 < r < 2.7 for r in ratios), ratios)
        self.assertTrue(entry["summary"].startswith("f: x2 4"), entry["summary"])

    def test_indices_and_their_intervals_lie_within_0_and_1(self):
        # A result all but wholly of input a, of 100 base samples: its S1 and ST scatter about 1
        # by their noise, and b's S1 about 0.
        reached = set()
        for seed in range(5):
            u = mc.saltelli(100, 2, seed=seed)
            entry = mc.sensitivity({"a": u[:, 0], "b": u[:, 1]},
                                   {"f": u[:, 0] + 1e-3 * u[:, 1]}, base_samples=100)[0]
            for item in entry["inputs"]:
                for key in ("first order", "total"):
                    low, high = item[f"{key} interval"]
                    self.assertTrue(0.0 <= low <= item[key] <= high <= 1.0, (seed, item))
                    reached |= {item[key]} & {0.0, 1.0}
        self.assertEqual(reached, {0.0, 1.0})  # estimates beyond the bounds, held there

    def test_one_input_carries_the_whole_variance_by_definition(self):
        u = mc.saltelli(100, 1, seed=1)
        entry = mc.sensitivity({"a": u[:, 0]}, {"f": u[:, 0] ** 2}, base_samples=100)[0]
        item = entry["inputs"][0]
        self.assertEqual([item[key] for key in ("first order", "first order interval", "total",
                                                "total interval")],
                         [1.0, [1.0, 1.0], 1.0, [1.0, 1.0]])
        self.assertEqual(entry["summary"], "f: a 100 %, by definition: the one input dispersed")
        self.assertGreater(item["src"], 0.9)  # the regression as ever: u^2 is nearly linear

    def test_estimators_at_a_known_sample(self):
        # S1 = mean(f_B (f_ABi - f_A)) / V and ST = mean((f_A - f_ABi)^2) / (2 V), V the
        # variance over A and B, f_B taken about the mean over A and B; one loop per sum.
        # Inputs that carry about 0.7 and 0.3 of f: their indices lie within [0, 1], where the
        # estimates are held.
        rng = np.random.default_rng(5)
        n, k = 12, 2
        f_a, f_b = rng.normal(3.0, 2.0, n), rng.normal(3.0, 2.0, n)
        f_ab = (f_a[:, None] * [0.3, 0.7] + f_b[:, None] * [0.7, 0.3]
                + rng.normal(0.0, 0.1, (n, k)))
        both = list(f_a) + list(f_b)
        centre = sum(both) / (2 * n)
        variance = sum((f - centre) ** 2 for f in both) / (2 * n)
        entry, = sensitivities.sobol(f_a[:, None], f_b[:, None], f_ab[:, :, None])
        for i in range(k):
            first = sum((f_b[j] - centre) * (f_ab[j, i] - f_a[j]) for j in range(n)) / n
            total = sum((f_a[j] - f_ab[j, i]) ** 2 for j in range(n)) / (2 * n)
            self.assertTrue(0.0 < first / variance < 1.0 and 0.0 < total / variance < 1.0)
            self.assertAlmostEqual(entry["first order"][i], first / variance, places=12)
            self.assertAlmostEqual(entry["total"][i], total / variance, places=12)

    def test_intervals_are_the_percentile_bootstrap_of_the_estimators(self):
        # The resamples drawn from the bootstrap's own stream; each resample's indices by loops
        # over the base samples it drew (its variance over its A and B, about their mean),
        # and their 2.5 and 97.5 percentiles.
        rng = np.random.default_rng(6)
        n, k, resamples = 12, 2, 2000
        f_a, f_b = rng.normal(3.0, 2.0, n), rng.normal(3.0, 2.0, n)
        f_ab = f_a[:, None] + rng.normal(0.0, 1.0, (n, k)) * [1.0, 0.3]
        centre = (f_a.sum() + f_b.sum()) / (2 * n)
        stream = np.random.Generator(np.random.PCG64(np.random.SeedSequence(
            0, spawn_key=(sensitivities.BOOTSTRAP_STREAM,))))
        firsts, totals = [], []
        for picks in stream.integers(0, n, size=(resamples, n)):
            both = [f_a[j] for j in picks] + [f_b[j] for j in picks]
            mean = sum(both) / (2 * n)
            variance = sum((f - mean) ** 2 for f in both) / (2 * n)
            firsts.append([sum((f_b[j] - centre) * (f_ab[j, i] - f_a[j]) for j in picks) / n /
                           variance for i in range(k)])
            totals.append([sum((f_a[j] - f_ab[j, i]) ** 2 for j in picks) / (2 * n) / variance
                           for i in range(k)])
        entry, = sensitivities.sobol(f_a[:, None], f_b[:, None], f_ab[:, :, None],
                                     resamples=resamples)
        for key, values in (("first order", firsts), ("total", totals)):
            # The product holds each interval within [0, 1], as it holds each draw.
            expected = np.clip(np.percentile(values, [2.5, 97.5], axis=0).T, 0.0, 1.0)
            np.testing.assert_allclose(entry[f"{key} interval"], expected, rtol=1e-9)

    def test_bootstrap_interval_endpoints_are_binomial_quantiles(self):
        try:
            from scipy import stats
        except ImportError:
            self.skipTest("scipy not installed (Debian's python3-scipy)")
        # f_A = +-1 and f_B = -f_A: every resample has mean 0 and variance 1 over A and B. Input
        # 1 changes the output of 4 of the 16 base samples, the first and the last 3, to f_B: each
        # adds 2 / n to S1 and to ST. A resample that draws K of them gives 2 K / n with K
        # binomial (n, 1/4), so the 95 % interval is 2 / n times that distribution's 2.5 % and
        # 97.5 % points, within [0, 1]. Input 2 changes nothing: no index, no width.
        n = 16
        f_a = np.where(np.arange(n) % 2 == 0, 1.0, -1.0)
        f_b = -f_a
        changed = np.zeros(n, dtype=bool)
        changed[0] = changed[-3:] = True
        f_ab = np.column_stack([np.where(changed, f_b, f_a), f_a])
        entry, = sensitivities.sobol(f_a[:, None], f_b[:, None], f_ab[:, :, None],
                                     resamples=20000)
        expected = (2.0 / n * stats.binom.ppf([0.025, 0.975], n, 0.25)).tolist()  # [0.125, 1]
        for key in ("first order", "total"):
            self.assertAlmostEqual(entry[key][0], 0.5, places=12)
            np.testing.assert_allclose(entry[f"{key} interval"][0], expected, rtol=1e-12)
            self.assertEqual(entry[key][1], 0.0)
            self.assertEqual(entry[f"{key} interval"][1], [0.0, 0.0])

    def test_regression_of_ishigami(self):
        # Cov(f, x1) = E[x1 sin x1] (1 + b E[x3^4]) = 1 + b pi^4/5, sigma(x1) = pi/sqrt(3); the
        # terms even in x2 or x3 are uncorrelated with them.
        entry = ishigami(2000)
        src = (1 + B * math.pi ** 4 / 5) / (math.pi / math.sqrt(3) * math.sqrt(VARIANCE))
        standard_error = 1 / math.sqrt(5 * 2000)  # cases of the design
        for item, truth in zip(entry["inputs"], (src, 0.0, 0.0)):
            self.assertAlmostEqual(item["src"], truth, delta=5 * standard_error)
        self.assertAlmostEqual(entry["r2"], src ** 2, delta=0.02)

    def test_a_linear_model_without_noise(self):
        rng = np.random.default_rng(1)
        x1, x2, x3 = rng.normal(size=(3, 400))
        entry = mc.sensitivity({"x1": x1, "x2": x2, "x3": x3},
                               {"y": 2.0 * x1 + x2})[0]
        # The fit is exact: SRC_i = beta_i sigma(x_i) / sigma(y) with the sample's sigmas, to
        # the rounding of numpy's sums and solve (1e-12: thousands of ulps).
        for item, beta, x in zip(entry["inputs"], (2.0, 1.0, 0.0), (x1, x2, x3)):
            self.assertAlmostEqual(item["src"], beta * np.std(x) / np.std(2.0 * x1 + x2),
                                   places=12)
        self.assertAlmostEqual(entry["r2"], 1.0, places=12)
        self.assertNotIn("total", entry["inputs"][0])  # no design, no Sobol indices
        self.assertRegex(entry["summary"], r"^y: x1 \d+ %, x2 \d+ % \(linear fit R² 1.00\)")
        self.assertTrue(entry["summary"].endswith("none: x3"), entry["summary"])

    def test_spearman_and_ranks_with_ties(self):
        try:
            from scipy import stats
        except ImportError:
            self.skipTest("scipy not installed (Debian's python3-scipy)")
        rng = np.random.default_rng(2)
        x = np.round(rng.normal(size=300), 1)  # many ties
        y = np.exp(x) + 0.3 * rng.normal(size=300)
        np.testing.assert_array_equal(sensitivities.ranks(x), stats.rankdata(x))
        entry = mc.sensitivity({"x": x}, {"y": y})[0]
        # The same ranks, their products summed in other orders: 1e-12 is thousands of ulps.
        self.assertAlmostEqual(entry["inputs"][0]["spearman"], stats.spearmanr(x, y)[0],
                               places=12)

    def test_what_gives_no_index_is_said_never_a_nan(self):
        rng = np.random.default_rng(4)
        n = 12 * 5
        x = rng.random((n, 3))
        y = x[:, 0].copy()
        y[::7] = math.nan  # cases without the result
        # 0.1 sixty times: numpy's sigma of them is 4e-17 on every vector path, not 0.
        entries = mc.sensitivity({"a": x[:, 0], "b": x[:, 1], "c": np.full(n, 0.1)},
                                 {"constant": np.full(n, 0.1), "y": y,
                                  "few": np.r_[1.0, 2.0, np.full(n - 2, math.nan)]},
                                 base_samples=12)
        text = json.dumps(entries, allow_nan=False)  # raises on a NaN or an infinity
        constant, partial, few = entries
        self.assertEqual(constant["summary"], "constant: the result does not vary over the "
                                              "cases: no input changes it")
        self.assertNotIn("src", constant["inputs"][0])
        self.assertEqual((constant["mean"], constant["sigma"]), (0.1, 0.0))
        self.assertEqual(partial["cases"], n - len(range(0, n, 7)))
        self.assertIsNone(partial["inputs"][2]["src"])  # an input that does not vary
        self.assertEqual(partial["base samples"], 3)  # the samples with all their cases
        self.assertIn("no Sobol indices", partial["sobol note"])
        self.assertIn("fewer than 3 cases", few["note"])
        self.assertIn("fewer than 3 cases", text)

    def test_downrange_and_crossrange(self):
        mean = (39.5, 141.0)
        plane = geo.TangentPlane(*mean)
        azimuth = math.radians(60.0)  # of the flight, seen from its mean impact point
        along, right = (math.sin(azimuth), math.cos(azimuth)), (math.cos(azimuth),
                                                                -math.sin(azimuth))
        launch = plane.lat_lon(-200.0 * along[0], -200.0 * along[1])
        offsets = [(0.0, 0.0), (3.0, 0.0), (-2.0, 1.5), (0.5, -4.0)]  # (downrange, crossrange)
        points = [plane.lat_lon(d * along[0] + c * right[0], d * along[1] + c * right[1])
                  for d, c in offsets]
        down, cross = sensitivities.downrange_crossrange(
            launch, {"lat[deg]": mean[0], "lon[deg]": mean[1]},
            np.array([p[0] for p in points]), np.array([p[1] for p in points]))
        np.testing.assert_allclose(np.column_stack([down, cross]), offsets, atol=1e-6)

    def test_errors(self):
        with self.assertRaisesRegex(sensitivities.SensitivityError, "too few; give at least 10"):
            sensitivities.check_design(9, 3)
        with self.assertRaisesRegex(sensitivities.SensitivityError, "disperses no input"):
            sensitivities.check_design(100, 0)
        with self.assertRaisesRegex(sensitivities.SensitivityError, "has 50 cases, not 40"):
            mc.sensitivity({"a": np.zeros(40), "b": np.zeros(40), "c": np.zeros(40)},
                           {"y": np.zeros(40)}, base_samples=10)
        with self.assertRaisesRegex(sensitivities.SensitivityError, "must be 4 values, one per case"):
            mc.sensitivity({"a": np.zeros(4)}, {"y": np.zeros(3)})
        with self.assertRaisesRegex(sensitivities.SensitivityError,
                                    "input 'b': must be 4 values, one per case as for 'a'"):
            mc.sensitivity({"a": np.zeros(4), "b": np.zeros(5)}, {"y": np.zeros(4)})

    def test_design_rows(self):
        """A_j is the ordinary campaign's case j; AB_j^(i) is A_j with input i of B_j."""
        dispersions = [Dispersion(("a",), "a", "normal", center=1.0, sigma=2.0),
                       Dispersion(("b",), "b", "uniform", low=0.0, high=1.0),
                       Dispersion(("c",), "c", "list", values=(5.0, 6.0, 7.0))]
        for j in range(20):
            rows = [sensitivities.design_values(9, j * 5 + r, dispersions) for r in range(5)]
            self.assertEqual(rows[0][:2], case_values(9, j, dispersions)[:2])
            for i in range(3):
                expected = list(rows[0])
                expected[i] = rows[1][i]
                self.assertEqual(rows[2 + i], expected)
            self.assertTrue({rows[0][2], rows[1][2]} <= {5.0, 6.0, 7.0})


# An input given no effect: the sounding rocket does not fly in the ballistic mode.
UNUSED = {"name": "unused", "path": ["stage1", "aero",
                                     "ballistic coefficient(ballistic flight mode)[kg/m2]"],
          "distribution": "normal", "sigma": 300.0}


@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "the simulator is not built")
@unittest.skipIf(os.environ.get("QUORVANE_SANITIZE") == "ON",
                 "thousands of flights take minutes under the sanitizers")
class DesignTest(unittest.TestCase):
    """Saltelli designs of the sounding rocket's campaign flown by quorvane-mc."""

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="test_sensitivity_"))
        doc = json.loads((SOUNDING.parent / "campaign.json").read_text())
        doc["base"] = str(SOUNDING)
        doc["dispersions"].append(UNUSED)
        cls.campaign = cls.dir / "campaign.json"
        cls.campaign.write_text(json.dumps(doc))
        cls.inputs = len(doc["dispersions"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_mc(self, output, *options, prefix=(), campaign=None):
        command = [*prefix, "/usr/bin/python3", str(MC), str(campaign or self.campaign), "-o",
                   str(self.dir / output), *ENGINE, *options]
        return subprocess.run(command, capture_output=True, text=True, timeout=300,
                              env=mpi_environment())

    def summary(self, output):
        return json.loads((self.dir / output / "summary.json").read_text())

    def test_a_do_nothing_input_gets_no_share(self):
        n = 128
        run = self.run_mc("unused", "--sensitivity", str(n), "--jobs", "3")
        self.assertEqual(run.returncode, 0, run.stderr)
        summary = self.summary("unused")
        section = summary["sensitivity"]
        self.assertEqual(summary["cases"], n * (self.inputs + 2))
        self.assertEqual(section["cases analysed"], summary["cases"])
        self.assertEqual(section["design"], {"base samples": n, "inputs": self.inputs,
                                             "cases": n * (self.inputs + 2),
                                             "bootstrap resamples": 1000})
        names = [entry["result"] for entry in section["results"]]
        self.assertEqual(names, ["stage 1 downrange[km]", "stage 1 crossrange[km]",
                                 "stage 1 apogee altitude[m]", "stage 1 max-Q[Pa]"])
        for entry in section["results"]:
            unused = entry["inputs"][-1]
            self.assertEqual(unused["input"], "unused")
            # Its cases AB_j fly bit for bit as A_j: every term of its indices is exactly 0.
            self.assertEqual([unused[key] for key in ("first order", "first order interval",
                                                      "total", "total interval")],
                             [0.0, [0.0, 0.0], 0.0, [0.0, 0.0]], entry["result"])
            self.assertLessEqual(sum(i["first order interval"][0] for i in entry["inputs"]),
                                 1.0, entry["result"])
            self.assertIn("unused", entry["summary"].split("; none: ")[1])
            self.assertIn(f"quorvane-mc: {entry['summary']}", run.stderr)
        # The launcher's elevation drives the downrange, its azimuth the crossrange.
        downrange, crossrange = section["results"][:2]
        self.assertTrue(downrange["summary"].startswith("stage 1 downrange: elevation offset"))
        self.assertTrue(crossrange["summary"].startswith("stage 1 crossrange: azimth offset"))
        self.assertEqual((self.dir / "unused" / "sensitivity.png").read_bytes()[:8],
                         PNG_SIGNATURE)

    def test_same_seed_same_indices_for_any_jobs_and_ranks(self):
        runs = [("jobs1", ("--jobs", "1"), ()), ("jobs4", ("--jobs", "4"), ())]
        mpirun, _ = mpirun_command()
        if mpirun is not None:
            runs.append(("ranks", (), tuple(mpirun)))
        for output, options, prefix in runs:
            run = self.run_mc(output, "--sensitivity", "12", "-q", *options, prefix=prefix)
            self.assertEqual(run.returncode, 0, run.stderr)
        first = self.summary("jobs1")["sensitivity"]
        self.assertIn("total", first["results"][0]["inputs"][0])
        for output, _, _ in runs[1:]:
            self.assertEqual(self.summary(output)["sensitivity"], first, output)
            self.assertEqual((self.dir / output / "cases.csv").read_text(),
                             (self.dir / "jobs1" / "cases.csv").read_text())

    def test_an_ordinary_campaign_gets_the_regression(self):
        run = self.run_mc("plain", "--cases", "60", "-q")
        self.assertEqual(run.returncode, 0, run.stderr)
        section = self.summary("plain")["sensitivity"]
        self.assertNotIn("design", section)
        downrange = section["results"][0]
        self.assertGreater(downrange["r2"], 0.9)
        self.assertGreater(abs(downrange["inputs"][0]["src"]), 0.7)  # the elevation
        self.assertNotIn("first order", downrange["inputs"][0])
        self.assertEqual((self.dir / "plain" / "sensitivity.png").read_bytes()[:8],
                         PNG_SIGNATURE)

    def test_results_that_do_not_vary_are_said_so(self):
        still = self.dir / "still.json"
        still.write_text(json.dumps({"base": str(SOUNDING), "cases": 1, "seed": 2,
                                     "orbit": False, "dispersions": [UNUSED]}))
        run = self.run_mc("still", "--sensitivity", "10", campaign=still)
        self.assertEqual(run.returncode, 0, run.stderr)
        text = (self.dir / "still" / "summary.json").read_text()
        self.assertNotIn("NaN", text)
        for entry in json.loads(text)["sensitivity"]["results"]:
            self.assertEqual(entry["sigma"], 0.0)
            self.assertEqual(entry["inputs"], [{"input": "unused"}])
            self.assertIn(f"quorvane-mc: {entry['summary']}", run.stderr)
        self.assertIn("quorvane-mc: stage 1 downrange: the result does not vary over the "
                      "cases: no input changes it", run.stderr)
        self.assertEqual((self.dir / "still" / "sensitivity.png").read_bytes()[:8],
                         PNG_SIGNATURE)

    def test_one_dispersion_is_said_to_carry_the_whole_variance(self):
        one = self.dir / "one.json"
        one.write_text(json.dumps({"base": str(SOUNDING), "cases": 1, "seed": 2,
                                   "orbit": False, "dispersions": [
                                       {"path": ["stage1", "attitude", "elevation offset[deg]"],
                                        "distribution": "normal", "sigma": 1.0}]}))
        run = self.run_mc("one", "--sensitivity", "10", campaign=one)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stderr.startswith(
            f"quorvane-mc: --sensitivity: {sensitivities.ONE_INPUT}; the design's cases give "
            f"its regression coefficients\n"), run.stderr)
        section = self.summary("one")["sensitivity"]
        self.assertEqual(section["design"]["note"], sensitivities.ONE_INPUT)
        for entry in section["results"]:
            item, = entry["inputs"]
            self.assertEqual((item["first order"], item["total interval"]), (1.0, [1.0, 1.0]))
            self.assertIn(f"quorvane-mc: {entry['summary']}", run.stderr)
        self.assertIn("quorvane-mc: stage 1 downrange: elevation offset 100 %, by definition: "
                      "the one input dispersed", run.stderr)

    def test_usage_errors(self):
        for options, message in (
                (("--sensitivity", "9"), "9 base samples are too few; give at least 10"),
                (("--sensitivity", "100", "--cases", "5"), "without --cases and --precision"),
                (("--sensitivity", "100", "--precision", "0.1"), "without --cases"),
                (("--sensitivity", "x"), "invalid int value"),
                (("--sensitivity", "90000"), "90000 base samples of 10 inputs are 1080000 "
                                             "cases; at most 1000000 are analysed, so at most "
                                             "83333 base samples")):
            run = self.run_mc("errors", *options)
            self.assertNotEqual(run.returncode, 0, options)
            self.assertIn(message, run.stderr, options)
            self.assertFalse((self.dir / "errors").exists())
        empty = self.dir / "empty.json"
        empty.write_text(json.dumps({"base": str(SOUNDING), "cases": 1, "seed": 1,
                                     "dispersions": []}))
        run = self.run_mc("errors", "--sensitivity", "100", campaign=empty)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.strip(),
                         "ERROR: --sensitivity: the campaign disperses no input")


if __name__ == "__main__":
    unittest.main()
