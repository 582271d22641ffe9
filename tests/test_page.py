"""The pages of a run and of a campaign, checked against what a browser does with them: Debian's
headless chromium loads each page with no console error and no request leaving the file, and
lays out every figure with something drawn; the figures themselves are compared by their SVG
content (elements and labels), never by pixels."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

import browser
import run_fixtures as fx
from test_tools import demo_summary, write_files

BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
REPORT = BIN / "quorvane-report"
MC = BIN / "quorvane-mc"
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
ARTIFACTS = pathlib.Path(os.environ.get("QUORVANE_BUILD", "build")) / "test-artifacts"
SVG = "{http://www.w3.org/2000/svg}"
IN_PROCESS = os.environ.get("QUORVANE_NO_BINDING") != "1"
ENGINE = () if IN_PROCESS else ("--engine", "program")
# A process per case under the sanitizers takes seconds: fewer cases there.
CAMPAIGN_CASES = 40 if IN_PROCESS else 12
RUN_FIGURE_LABELS = (
    {"downrange [km]", "altitude [km]", "impact point"},
    {"altitude [km]", "inertial velocity [m/s]", "dynamic pressure [kPa]",
     "axial acceleration [g]", "mass [kg]", "thrust [kN]", "time [s]"},
    {"longitude [deg]", "latitude [deg]", "launch site", "instantaneous impact point"},
)


def run(command, *arguments, cwd=None):
    return subprocess.run(["/usr/bin/python3", str(command), *map(str, arguments)],
                          capture_output=True, text=True, cwd=cwd)


def figures(page):
    """The SVG drawing of every figure of a page, parsed."""
    return [ET.fromstring(drawing) for drawing in re.findall(r"<svg.*?</svg>", page, re.S)]


def words(text):
    """A label's text with its spaces made single: a tick label 10² reads "10 2"."""
    return " ".join(text.split())


def texts(drawing):
    return [words("".join(t.itertext())) for t in drawing.iter(f"{SVG}text")]


def external_references(page):
    """Every src, href or url() of a page that points anywhere but into the page itself."""
    found = re.findall(r'(?:src|href)\s*=\s*"([^"]*)"|url\(([^)]*)\)', page)
    return [a or b for a, b in found if not (a or b).startswith("#")]


class RunPageTest(unittest.TestCase):
    """The page of a hand-made run: its text escaped, its figures by their content."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_page_"))
        self.addCleanup(shutil.rmtree, self.dir)

    def write_run(self, doc):
        output = write_files(self.dir)
        (output / "demo_summary.json").write_text(json.dumps(doc))
        return output

    def test_a_page_of_escaped_text_every_figure_inline_and_nothing_outside(self):
        doc = demo_summary()
        doc["name"] = 'rocket <b>"one"</b> & co'  # user input: the parameter file's name key
        self.write_run(doc)
        result = run(REPORT, "--html", self.dir)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout, f"{self.dir / 'report.html'}\n")
        page = (self.dir / "report.html").read_text(encoding="utf-8")

        self.assertNotIn("<b>", page)
        self.assertIn("rocket &lt;b&gt;&quot;one&quot;&lt;/b&gt; &amp; co", page)
        self.assertNotIn("<script", page)
        self.assertEqual(external_references(page), [])
        ids = re.findall(r'\bid="([^"]+)"', page)
        self.assertEqual(len(ids), len(set(ids)), "ids shared between figures")
        # The header and the tables of quorvane-report.
        for fact in ("param_sample.json", "quorvane 0.40", "12 ms", "300.470 km"):
            self.assertIn(f"<td>{fact}</td>", page)
        self.assertIn('<td class="ok">ok</td>', page)
        self.assertIn("<td>orbit 267 x 299 km</td>", page)
        self.assertIn("<td>path angle -63.25 deg</td>", page)
        self.assertEqual(page.count("<h3>"), 3)  # one table per flight

        drawings = figures(page)
        self.assertEqual(len(drawings), 3)
        flights = {"stage 1", "stage 2 (orbit 267 x 299 km)", "stage 1 dumping product"}
        for drawing, labels in zip(drawings, RUN_FIGURE_LABELS):
            self.assertLessEqual(labels | flights, set(texts(drawing)))
        # The time panels share one time axis: its label once, under the last panel.
        self.assertEqual(texts(drawings[1]).count("time [s]"), 1)
        # Each flight's line in each of the six panels, and its line in the legend, in the
        # flight's colour (stage 1, stage 2, the dumping product).
        strokes = [path.get("style", "") for path in drawings[1].iter(f"{SVG}path")]
        for colour in ("#1f77b4", "#ff7f0e", "#8c564b"):
            self.assertEqual(sum(f"stroke: {colour}" in style for style in strokes), 6 + 1)

    def test_a_failed_run_shows_its_error_and_what_it_wrote(self):
        failed = fx.flight("stage 1", 1, None, 0, {}, [], None)
        doc = fx.summary("bad", [failed], status="error", max_altitude=0,
                         error='stage 1: cannot open "<output>/bad_dynamics_1.csv"')
        (self.dir / "output").mkdir()
        fx.write_summary(self.dir / "output", doc)
        result = run(REPORT, "--html", self.dir / "output")
        self.assertEqual(result.returncode, 0, result.stderr)
        page = (self.dir / "output" / "report.html").read_text()
        self.assertIn('<td class="failed">ERROR: stage 1: cannot open &quot;&lt;output&gt;/'
                      'bad_dynamics_1.csv&quot;</td>', page)
        self.assertIn("nothing to draw", page)
        self.assertEqual(figures(page), [])

    def test_command_line_errors(self):
        for options, status, says in (
                (["--html", self.dir], 1, "no run summary"),
                (["--html", "--json", self.dir], 2, "not allowed with argument")):
            with self.subTest(options=options):
                result = run(REPORT, *options)
                self.assertEqual((result.returncode, result.stdout), (status, ""))
                self.assertIn(says, result.stderr)
        self.assertFalse((self.dir / "report.html").exists())


@unittest.skipUnless(browser.find(), "no chromium ($QUORVANE_CHROMIUM, or chromium on PATH)")
class BrowserHarnessTest(unittest.TestCase):
    """The check itself: a page that fetches, logs and scripts is caught."""

    def test_a_page_that_reaches_out_is_caught(self):
        work = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_page_bad_"))
        self.addCleanup(shutil.rmtree, work)
        page = work / "bad.html"
        page.write_text('<!DOCTYPE html><html><body><img src="http://127.0.0.1:9/x.png">'
                        '<script>console.error("broken")</script>'
                        '<figure><svg width="100" height="50"></svg></figure></body></html>')
        with browser.Browser(browser.find()) as chromium:
            seen = chromium.open(page)
        self.assertEqual(seen["console"], ["broken"])
        self.assertEqual(seen["requests"], ["http://127.0.0.1:9/x.png"])
        self.assertEqual(seen["scripts"], 1)
        self.assertEqual([f["drawn"] for f in seen["figures"]], [False])  # a blank figure


@unittest.skipUnless(browser.find(), "no chromium ($QUORVANE_CHROMIUM, or chromium on PATH)")
@unittest.skipUnless(os.path.exists(os.environ.get("QUORVANE_EXE", "")),
                     "QUORVANE_EXE names no simulator")
class ExamplePagesTest(unittest.TestCase):
    """Both examples flown, their run pages and the launcher's campaign page written by the
    commands and loaded in chromium; the first screen of each is kept in the build tree."""

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvane_pages_"))
        cls.pages = {}
        for example in ("launcher", "sounding"):
            work = cls.dir / example
            # Runs a user flew in the examples' folders are not this page's.
            shutil.copytree(EXAMPLES / example, work,
                            ignore=shutil.ignore_patterns("output", "*_mc"))
            (work / "output").mkdir()
            flown = subprocess.run([os.environ["QUORVANE_EXE"], "param_sample.json"], cwd=work,
                                   capture_output=True, text=True)
            assert flown.returncode == 0, flown.stdout + flown.stderr
            written = run(REPORT, "--html", work)
            assert written.returncode == 0, written.stderr
            cls.pages[example] = work / "report.html"
        campaign_file = cls.dir / "launcher" / "campaign.json"
        doc = json.loads(campaign_file.read_text())
        doc["description"] = 'launcher <i>"dispersed"</i> & co'  # user input
        # A name in matplotlib's math text, drawn as written; a normal without truncation.
        doc["dispersions"][0]["name"] = "$x^^2$ thrust"
        del doc["dispersions"][0]["truncation"]
        campaign_file.write_text(json.dumps(doc))
        campaign = run(MC, campaign_file, "-q", "-n", CAMPAIGN_CASES,
                       "-o", cls.dir / "launcher_mc", "--precision", "0.05", "--requirement",
                       "stage 1 within 40 km of the mean at 90 %, 50 % confidence", *ENGINE)
        assert campaign.returncode == 0, campaign.stderr
        cls.pages["launcher_mc"] = cls.dir / "launcher_mc" / "report.html"
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        with browser.Browser(browser.find()) as chromium:
            cls.seen = {name: chromium.open(path) for name, path in cls.pages.items()}
        for name, seen in cls.seen.items():
            (ARTIFACTS / f"{name}_page.png").write_bytes(seen["screenshot"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_pages_load_quietly_and_self_contained_with_every_figure_drawn(self):
        for name, seen in self.seen.items():
            with self.subTest(page=name):
                self.assertEqual(seen["console"], [])
                self.assertEqual(seen["errors"], [])
                self.assertEqual(seen["requests"], [])
                self.assertEqual(seen["scripts"], 0)
                self.assertEqual(len(seen["figures"]), 3)
                for figure in seen["figures"]:
                    self.assertTrue(figure["drawn"], figure["id"])
                    self.assertGreater(figure["width"], 600)
                    self.assertGreater(figure["height"], 300)
                self.assertEqual((ARTIFACTS / f"{name}_page.png").read_bytes()[:8],
                                 b"\x89PNG\r\n\x1a\n")

    def test_run_figures_hold_every_flight_and_their_labels(self):
        flights = {"launcher": {"stage 1", "stage 2", "stage 3 (orbit 267 x 299 km)",
                                "stage 2 dumping product"},
                   "sounding": {"stage 1"}}
        laid_out = {name: [set(map(words, f["texts"])) for f in self.seen[name]["figures"]]
                    for name in flights}
        for name, wanted in flights.items():
            with self.subTest(page=name):
                for drawn, labels in zip(laid_out[name], RUN_FIGURE_LABELS):
                    self.assertLessEqual(labels | wanted, drawn)
        # The launcher's stages span 262 kN to 2 kN of thrust: a log scale, ticks 10¹ and
        # 10²; the sounding rocket's one stage a linear one.
        self.assertLessEqual({"10 1", "10 2"}, laid_out["launcher"][1])
        self.assertFalse({t for t in laid_out["sounding"][1] if t.startswith("10 ")})
        # The launcher's track goes around the Earth: the whole map, and the launch area
        # beside it; the sounding rocket's 51 km a map of their own.
        self.assertIn("launch area", laid_out["launcher"][2])
        self.assertNotIn("launch area", laid_out["sounding"][2])

    def test_campaign_page_has_its_footprint_histograms_and_verdicts(self):
        page = self.pages["launcher_mc"].read_text()
        footprint, histograms, tornado = (set(map(words, f["texts"]))
                                          for f in self.seen["launcher_mc"]["figures"])
        self.assertLessEqual({"stage 1", "stage 2", "stage 2 dumping product", "1-sigma",
                              "3-sigma", "CEP", "launch site"}, footprint)
        self.assertLessEqual({"max altitude [km]", "max downrange [km]",
                              "orbit perigee altitude [km]", "orbit apogee altitude [km]",
                              "mean", "cases"}, histograms)
        self.assertIn("stage 1:", " ".join(histograms))  # distance from its mean point
        # The tornado charts: a panel per result (with its bars where the cases are enough for a
        # fit on the 13 dispersions: not the 12 cases of a sanitizer build).
        self.assertLessEqual({"stage 1 downrange[km]", "stage 1 crossrange[km]"}, tornado)
        if CAMPAIGN_CASES > 13:
            self.assertIn("axial multiplier", tornado)
            self.assertIn("$x^^2$ thrust", tornado)
        self.assertIn("<tr><td>$x^^2$ thrust</td><td>normal</td><td>mean 1.0, sigma 0.005, "
                      "truncation[sigma] none</td></tr>", page)
        # Every text of every figure legible as the page shows it: 8 px high at least.
        for figure in self.seen["launcher_mc"]["figures"]:
            self.assertGreaterEqual(figure["smallest_text"], 8.0, figure["id"])
        self.assertIn("<h2>Which input drives each result</h2>", page)
        self.assertIn("<h2>Requirements, zones and precision</h2>", page)
        self.assertIn("stage 1 within 40 km of the mean at 90 %, 50 % confidence: ", page)
        self.assertRegex(page, r'<span class="(ok|failed)">precision (not )?reached</span> '
                               r"relative standard error below 0.05")
        self.assertIn(f"<td>{CAMPAIGN_CASES}</td>", page)  # cases
        self.assertIn("<p>launcher &lt;i&gt;&quot;dispersed&quot;&lt;/i&gt; &amp; co</p>", page)
        self.assertNotIn("<i>", page)
        self.assertEqual(external_references(page), [])


if __name__ == "__main__":
    unittest.main()


class ForkedFiguresTest(unittest.TestCase):
    """The page's figures drawn in processes of their own are the figures drawn in turn."""

    @staticmethod
    def _page(figures):
        from matplotlib.figure import Figure

        from quorvane.page import html

        def chart(k):
            figure = Figure(figsize=(3, 2))
            figure.add_subplot().plot([0, 1, 2], [k, 2 * k, k])
            return figure
        parts = [figures.figure(lambda k=k: chart(k), f"chart {k}", tight=k == 1)
                 for k in (1, 2)] + [figures.figure(chart(3), "made here")]
        return figures.complete(html.document("t", "", [html.Section("s", "\n".join(parts))]))

    def test_the_same_page_as_drawn_in_turn(self):
        from quorvane.page import html
        page = self._page(html.ForkedFigures("f"))
        self.assertEqual(page, self._page(html.Figures("f")))
        self.assertEqual(page.count("<svg"), 3)
        self.assertNotIn("\0", page)

    def test_a_figure_that_fails_is_reported_with_its_traceback(self):
        from quorvane.page import html
        figures = html.ForkedFigures("f")

        def broken():
            raise ValueError("no such axis")
        mark = figures.figure(broken, "broken")
        with self.assertRaisesRegex(RuntimeError, "ValueError: no such axis"):
            figures.complete(mark)
