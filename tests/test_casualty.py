"""Casualty expectation against outside truth: a uniform density in closed form, a bivariate
normal over a grid against scipy's integration of the same normal, cell areas against
GeographicLib's geodesic polygon areas, and a population GeoTIFF written here with rasterio."""

import json
import math
import os
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pytest
import rasterio
from geographiclib.geodesic import Geodesic
from rasterio.transform import from_origin
from scipy.stats import multivariate_normal

from quorvane.mc.campaign import Flight
from quorvane.mc.requirement import RequirementError
from quorvane.safety import casualty, population

EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
QUORVANE = os.environ.get("QUORVANE_EXE", "build/quorvane")
BODY = casualty.Body("stage 1", 40.0, 1.0, "given")


def grid(density, south, west, cell):
    """A Grid of densities [people/km²] given north row last, cells of `cell` deg."""
    density = np.asarray(density, dtype=float)
    rows, columns = density.shape
    return population.Grid("test", west + cell * np.arange(columns + 1),
                           south + cell * np.arange(rows + 1), density, 0)


def geodesic_area_km2(south, north, west, east, steps=200):
    """The area of a cell by GeographicLib, its parallels traced by many short geodesics."""
    ring = Geodesic.WGS84.Polygon()
    for lon in np.linspace(west, east, steps):
        ring.AddPoint(south, lon)
    for lon in np.linspace(east, west, steps):
        ring.AddPoint(north, lon)
    return abs(ring.Compute(False, True)[2]) / 1e6


@pytest.mark.parametrize("south, north, width", [(0.0, 1.0, 1.0), (38.0, 38.5, 0.5),
                                                 (-60.0, -59.99, 0.01), (89.0, 90.0, 2.0)])
def test_cell_areas_are_those_of_the_ellipsoid(south, north, width):
    assert population.cell_area_km2(south, north, width) == pytest.approx(
        geodesic_area_km2(south, north, 10.0, 10.0 + width), rel=1e-6)


def impacts_of(lat, lon, landed):
    return [[(a, o) if down else None] for a, o, down in zip(lat, lon, landed)]


def test_a_uniform_density_gives_density_times_area_times_the_chance_of_coming_down():
    rng = np.random.default_rng(3)
    n = 400
    lat, lon = 38.0 + 0.05 * rng.normal(size=n), 150.0 + 0.1 * rng.normal(size=n)
    landed = rng.random(n) < 0.7
    result, _ = casualty.expectation(grid(np.full((40, 40), 250.0), 36.0, 148.0, 0.1), [BODY],
                                     impacts_of(lat, lon, landed))
    entry = result["flights"][0]
    exact = 250.0 * BODY.area_m2 / 1e6 * landed.sum() / n
    assert entry["E_c_counts"] == pytest.approx(exact, rel=1e-12)
    assert entry["E_c"] == pytest.approx(exact, rel=1e-12)
    assert entry["interval 95 %"][0] <= exact <= entry["interval 95 %"][1]


def reference_normal_expectation(g, mean, cov, scale):
    """sum over cells of density x the normal's probability of the cell, each rectangle's
    probability by scipy's bivariate normal distribution function."""
    normal = multivariate_normal(mean, cov)
    total = 0.0
    for i in range(len(g.lat_edges) - 1):
        for j in range(len(g.lon_edges) - 1):
            if g.density[i, j] == 0.0:
                continue
            a0, a1 = g.lat_edges[i], g.lat_edges[i + 1]
            o0, o1 = g.lon_edges[j], g.lon_edges[j + 1]
            p = (normal.cdf([a1, o1]) - normal.cdf([a0, o1]) - normal.cdf([a1, o0])
                 + normal.cdf([a0, o0]))
            total += g.density[i, j] * p
    return scale * total


def test_the_normal_fit_integrates_the_fitted_normal_over_the_grid():
    # A correlated footprint over a lumpy grid of cells about one sigma wide; the normal fitted
    # in east and north is the same normal in latitude and longitude (a linear map of them).
    rng = np.random.default_rng(11)
    cov = np.array([[0.02 ** 2, 0.6 * 0.02 * 0.05], [0.6 * 0.02 * 0.05, 0.05 ** 2]])
    samples = rng.multivariate_normal([38.0, 150.0], cov, size=3000)
    density = rng.choice([0.0, 10.0, 300.0, 2000.0], size=(30, 30))
    g = grid(density, 37.7, 149.7, 0.02)
    result, _ = casualty.expectation(g, [BODY], impacts_of(samples[:, 0], samples[:, 1],
                                                           np.ones(len(samples), bool)))
    fitted = reference_normal_expectation(g, samples.mean(axis=0), np.cov(samples.T),
                                          BODY.area_m2 / 1e6)
    # The midpoint rule's nodes lie 0.2 sigma apart and the density jumps at cell edges 1 sigma
    # apart: each edge moves a node's worth of weight (2.9 % off in all here).
    assert result["flights"][0]["E_c"] == pytest.approx(fitted, rel=0.05)
    # Against the true normal the fit is unbiased to within its interval.
    true = reference_normal_expectation(g, [38.0, 150.0], cov, BODY.area_m2 / 1e6)
    low, high = result["flights"][0]["interval 95 %"]
    assert low <= true <= high


def test_a_footprint_at_sea_puts_no_one_at_risk():
    rng = np.random.default_rng(5)
    lat, lon = 37.98 + 0.02 * rng.normal(size=200), 149.6 + 0.1 * rng.normal(size=200)
    landed = np.ones(200, bool)
    sea_grid = grid(np.zeros((10, 10)), 37.0, 149.0, 0.1)
    for where in (population.Countries(), sea_grid):
        result, samples = casualty.expectation(where, [BODY], impacts_of(lat, lon, landed))
        assert result["total"]["E_c"] == 0.0 and result["total"]["E_c_counts"] == 0.0
        assert result["total"]["interval 95 %"] == [0.0, 0.0]
        check = casualty.check(casualty.parse("E_c below 1e-9 at 99 % confidence", []),
                               samples)
        assert check["shown"] and check["upper bound"] == 0.0


def test_the_country_averages_are_population_over_area():
    countries = population.Countries()
    density, _ = countries.density_at([35.7, 48.85, 0.0], [139.7, 2.35, -30.0])
    # Japan some 125 million on 370 000 km², France 67 million on 550 000 (its territories
    # overseas in the same shape), mid-Atlantic nobody.
    assert 250.0 < density[0] < 400.0 and 80.0 < density[1] < 130.0 and density[2] == 0.0
    assert countries.place(35.7, 139.7) == "Japan"


class TestMaps:
    @pytest.fixture()
    def folder(self):
        path = pathlib.Path(tempfile.mkdtemp())
        yield path
        shutil.rmtree(path)

    def write(self, path, values, crs="EPSG:4326", nodata=-1.0, transform=None):
        values = np.asarray(values, dtype="float32")
        with rasterio.open(path, "w", driver="GTiff", height=values.shape[0],
                           width=values.shape[1], count=1, dtype="float32", crs=crs,
                           nodata=nodata,
                           transform=transform or from_origin(140.0, 39.0, 0.25, 0.25)) as out:
            out.write(values, 1)
        return path

    def test_a_geotiff_of_counts_reads_back_to_the_person(self, folder):
        counts = [[120, 5, -1], [0, 33000, 7]]  # north row first; -1: no data (sea)
        g = population.read_grid(self.write(folder / "people.tif", counts), "per-cell")
        assert g.nodata_cells == 1
        for row, lat in enumerate((38.875, 38.625)):
            for column, lon in enumerate((140.125, 140.375, 140.625)):
                density, covered = g.density_at([lat], [lon])
                area = geodesic_area_km2(lat - 0.125, lat + 0.125, lon - 0.125, lon + 0.125)
                assert covered[0]
                assert round(density[0] * area) == max(counts[row][column], 0)
        assert not g.density_at([39.5], [140.1])[1][0]  # beyond the map: not covered

    @pytest.mark.parametrize("values, options, message", [
        ([[1, -5]], {}, "row 1, column 2 holds -5"),
        ([[1, math.nan]], {"nodata": None}, "row 1, column 2 holds nan"),
        ([[1, 2]], {"crs": "EPSG:32654"}, "projected"),
        ([[1, 2]], {"transform": from_origin(140.0, 95.0, 0.25, 0.25)}, r"beyond \+-90"),
    ])
    def test_maps_the_model_cannot_use_are_refused(self, folder, values, options, message):
        path = self.write(folder / "bad.tif", values, **options)
        with pytest.raises(population.PopulationError, match=message):
            population.read_grid(path, "per-km2")

    def test_units_are_required_and_checked(self, folder):
        path = self.write(folder / "people.tif", [[1.0]])
        for units, message in ((None, "people per km² or people per cell"),
                               ("per km2", "must be one of per-km2, per-cell")):
            with pytest.raises(population.PopulationError, match=message):
                population.load(str(path), units)


@pytest.mark.parametrize("text, flight, limit, confidence", [
    ("E_c below 1e-4 at 90 % confidence", "total", 1e-4, 0.9),
    ("stage 2 dumping product Ec below 0.00002 with 95% confidence",
     "stage 2 dumping product", 2e-5, 0.95),
])
def test_casualty_requirements_read(text, flight, limit, confidence):
    flights = [Flight(1, False), Flight(2, False), Flight(2, True)]
    assert casualty.is_casualty_requirement(text)
    r = casualty.parse(text, flights)
    assert (r.flight, r.limit, r.confidence) == (flight, pytest.approx(limit), confidence)


@pytest.mark.parametrize("text, message", [
    ("stage 4 E_c below 1e-4 at 90 % confidence", "has no flight 'stage 4'"),
    ("E_c below 0 at 90 % confidence", "limit must be above 0"),
    ("E_c below 1e-4 at 100 % confidence", "above 0 % and below 100 %"),
])
def test_casualty_requirements_that_cannot_hold_are_refused(text, message):
    with pytest.raises(RequirementError, match=message):
        casualty.parse(text, [Flight(1, False)])


def test_casualty_areas_are_given_or_follow_the_default_rule():
    base = {"stage1": {"aero": {"body diameter[m]": 2.0},
                       "stage": {"casualty sheltering factor[-]": 0.25},
                       "dumping product": {"dumping product mass[kg]": 90.0,
                                           "dumping product ballistic coefficient[kg/m2]": 25.0,
                                           "dumping product casualty area[m2]": 12.5}}}
    stage, product = casualty.bodies(base, [Flight(1, False), Flight(1, True)])
    assert stage.area_m2 == pytest.approx((math.sqrt(math.pi) + 0.6) ** 2)
    assert stage.sheltering == 0.25 and product.area_m2 == 12.5 and product.sheltering == 1.0
    base["stage1"]["stage"]["casualty sheltering factor[-]"] = 2
    with pytest.raises(casualty.CasualtyError, match="from 0 to 1"):
        casualty.bodies(base, [Flight(1, False)])


@pytest.mark.skipif(os.environ.get("QUORVANE_SANITIZE") == "ON", reason="hundreds of flights")
def test_the_launcher_campaign_over_its_synthetic_map(tmp_path):
    output = tmp_path / "mc"
    done = subprocess.run(
        [str(BIN / "quorvane-mc"), str(EXAMPLES / "launcher" / "campaign_casualty.json"),
         "-n", "150", "-o", str(output), "-r", "E_c below 1e-9 at 90 % confidence"],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    summary = json.loads((output / "summary.json").read_text())
    section = summary["casualty expectation"]
    assert section["population"] == "synthetic_population.asc"
    stage1 = section["flights"][0]
    assert stage1["E_c"] > 0.0 and stage1["sources"]
    assert section["total"]["E_c"] == pytest.approx(sum(e["E_c"] for e in section["flights"]))
    assert summary["requirements"][0]["shown"] is False
    assert "casualty expectation over synthetic_population.asc" in done.stderr
    assert "Casualty expectation" in (output / "report.html").read_text()


def test_a_casualty_key_out_of_range_stops_the_load(tmp_path):
    base = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    base["stage1"].setdefault("stage", {})["casualty area[m2]"] = -3
    shutil.copytree(EXAMPLES / "sounding", tmp_path / "run", ignore=shutil.ignore_patterns(
        "output"))
    (tmp_path / "run" / "bad.json").write_text(json.dumps(base))
    done = subprocess.run([os.path.abspath(QUORVANE), "bad.json"], cwd=tmp_path / "run",
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert '"casualty area[m2]" must not be negative (-3)' in done.stderr


@pytest.mark.skipif(os.environ.get("QUORVANE_SANITIZE") == "ON", reason="the binding's IIP")
def test_one_run_gives_the_casualty_expectation_of_its_impacts_and_iip_traces(tmp_path):
    run = tmp_path / "launcher"
    shutil.copytree(EXAMPLES / "launcher", run, ignore=shutil.ignore_patterns("output", "*_mc"))
    subprocess.run([os.path.abspath(QUORVANE), "param_sample.json"], cwd=run, check=True,
                   capture_output=True)
    safety = [str(BIN / "quorvane-safety"), str(run), "--population",
              str(run / "synthetic_population.asc"), "--population-units", "per-km2"]
    done = subprocess.run(safety + ["--failure-probability", "0.1", "--json"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    flights = {e["flight"]: e for e in json.loads(done.stdout)["casualty expectation"]["flights"]}
    # The first stage comes down at sea west of the island; the second stage's IIP sweeps over
    # the island on its way downrange.
    assert flights["stage 1"]["impact_E_c"] == 0.0
    trace = flights["stage 2"]["iip_trace"]
    assert trace["E_c_if_failing"] > 0.0
    assert trace["E_c"] == pytest.approx(0.1 * trace["E_c_if_failing"], rel=1e-12)
    for options, message in ((["--failure-probability", "2"], "must lie from 0 to 1"),
                             (["--failure-probability", "0.1"], "give the map"),
                             (["--population-units", "per-cell", "--population", "countries"],
                              "give no units")):
        done = subprocess.run(safety[:2] + options, capture_output=True, text=True)
        assert done.returncode != 0 and message in done.stderr
