"""Range safety against outside truth: the vacuum impact point against a brute-force DOP853
propagation of the same fall (iip_reference.py), distances on the WGS84 ellipsoid by
GeographicLib."""

import json
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
import scipy.stats
import shapely.geometry
from geographiclib.geodesic import Geodesic

import iip_reference as ref
import quorvane
from quorvane import _core, kml, plot
from quorvane.mc import campaign, figures, results
from quorvane.run import read_run
from quorvane.safety import probability
from quorvane.safety import IipTrace, Zone, land_crossings, load_zone, zone_passages
from quorvane.safety.trace import land_shape
from quorvane.earth.zones import ZoneError, distinct

EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
GROUND = -0.001  # [m]: a launch at sea level

# (time s, latitude deg, longitude deg, height m, ground speed m/s, azimuth deg, elevation deg):
# from the pad to near-orbital speed, polar and equatorial, east and west, climbing and falling.
STATES = [
    (0, 35, 139, 100, 50, 90, 89.9),
    (10, 35, 139, 3000, 300, 90, 80),
    (60, 0, 0, 50e3, 1500, 90, 60),
    (120, 0, 0, 120e3, 3000, 270, 20),
    (200, 80, 10, 150e3, 4000, 0, 5),
    (250, -89, 0, 100e3, 2500, 180, 10),
    (300, -45, 170, 80e3, 2000, 135, -30),
    (350, 0, -50, 200e3, 6500, 90, 0),
    (400, 5, 20, 200e3, 7000, 90, 1),
    (400, 5, 20, 200e3, 7000, 270, 1),
    (500, 60, 60, 250e3, 7300, 30, 2),
    # Polar, grazing: osculating perigees 2.4 km and 29 km above the equatorial radius, and
    # down within the revolution all the same
    (0, 0, 0, 100e3, 7800, 0, 0),
    (0, 0, 0, 90e3, 7820, 0, 0.2),
]


def fast(t, pos, vel):
    return _core.vacuum_impacts(np.array([t]), pos[None], vel[None], GROUND)[0]


def test_vacuum_impact_agrees_with_a_brute_force_propagation():
    for case in STATES:
        t, *start = case
        pos, vel = ref.state(t, *start)
        expected = ref.impact(t, pos, vel, GROUND)
        got = fast(t, pos, vel)
        lat0, lon0, _ = ref.llh(ref.rotation(t) @ pos)
        ground_distance = Geodesic.WGS84.Inverse(math.degrees(lat0), math.degrees(lon0),
                                                 expected[0], expected[1])["s12"]
        miss = Geodesic.WGS84.Inverse(got[0], got[1], expected[0], expected[1])["s12"]
        assert miss <= max(1e-3 * ground_distance, 50.0), case
        assert got[3] == pytest.approx(expected[2], abs=0.05), case
        assert got[2] == pytest.approx(GROUND, abs=0.002), case


def test_a_state_in_orbit_gives_no_impact():
    pos, vel = ref.state(0, 30, 130, 300e3, 7500, 90, 0.5)
    assert ref.impact(0, pos, vel, GROUND, t_max=6000) is None
    assert np.isnan(fast(0, pos, vel)).all()


def test_vacuum_impacts_checks_its_shapes():
    with pytest.raises(ValueError, match="pos and vel"):
        _core.vacuum_impacts(np.zeros(2), np.zeros((3, 3)), np.zeros((2, 3)), GROUND)


@pytest.fixture(scope="module")
def launcher():
    return quorvane.fly("param_sample.json", workdir=EXAMPLES / "launcher")


def test_summary_events_carry_the_impact_point_of_their_state(launcher):
    stage1 = launcher.flight("stage 1")
    separation = stage1.event("separation")
    row = np.flatnonzero(stage1["time(s)"] == separation["time_s"])[0]
    pos = stage1.rows[row, 6:9]
    vel = stage1.rows[row, 9:12]
    expected = _core.vacuum_impacts(np.array([separation["time_s"]]), pos[None], vel[None],
                                    GROUND)[0]
    iip = separation["iip"]
    assert (iip["latitude_deg"], iip["longitude_deg"]) == pytest.approx(expected[:2], abs=1e-9)
    assert iip["fall_time_s"] == pytest.approx(expected[3], abs=1e-9)
    assert set(stage1.event("burnout")["iip"]) == {"latitude_deg", "longitude_deg",
                                                   "fall_time_s", "impact_speed_m_s"}
    assert launcher.flight("stage 2").event("jettison")["iip"] is not None
    # The last stage ends in orbit: nothing comes down, and only burnouts, separations,
    # jettisons and airborne ends carry an impact point.
    stage3 = launcher.flight("stage 3")
    assert stage3.end["kind"] == "airborne" and stage3.end["iip"] is None
    assert stage3.event("burnout")["iip"] is None
    assert all("iip" not in e for e in stage1.events
               if e["event"] not in ("burnout", "separation", "jettison"))
    assert "iip" not in stage1.end


def straight_trace(lat0, lon0, lat1, lon1, rows=101, duration=10.0):
    """A hand-made IIP trace along a straight line in latitude and longitude."""
    f = np.linspace(0.0, 1.0, rows)
    return IipTrace("stage 1", duration * f, lat0 + f * (lat1 - lat0), lon0 + f * (lon1 - lon0),
                    np.full(rows, 100.0), np.full(rows, 1000.0))


def test_iip_traces_of_a_run_and_of_rows(launcher):
    traces = quorvane.iip(launcher)
    assert [t.flight for t in traces] == ["stage 1", "stage 2", "stage 3"]  # the product is
    stage1 = launcher.flight("stage 1")                                     # never powered
    powered = stage1["is_powered(1=powered 0=free)"] != 0
    assert np.array_equal(traces[0].time_s, stage1["time(s)"][powered])
    alone = quorvane.iip(stage1.rows, land=False)
    assert np.array_equal(alone.latitude_deg, traces[0].latitude_deg, equal_nan=True)
    # The trace ends at the last row before burnout, whose impact point the summary gives: it
    # lies on, less than one row interval beyond the end of the trace.
    burnout = stage1.event("burnout")["iip"]
    lat, lon = traces[0].latitude_deg, traces[0].longitude_deg
    miss = Geodesic.WGS84.Inverse(lat[-1], lon[-1], burnout["latitude_deg"],
                                  burnout["longitude_deg"])["s12"]
    last_step = Geodesic.WGS84.Inverse(lat[-2], lon[-2], lat[-1], lon[-1])["s12"]
    assert miss < last_step
    # In orbit at the end of its burn, stage 3's last points do not come down.
    assert np.isnan(traces[2].latitude_deg[-1])
    with pytest.raises(ValueError, match="58 trajectory columns"):
        quorvane.iip(stage1.rows[:, :10])


def test_a_trace_along_the_equator_enters_land_at_the_coast_of_gabon():
    if land_shape() is None:
        pytest.skip("no Natural Earth land shapes (python3-geopandas)")
    crossings = land_crossings(straight_trace(0.0, 0.0, 0.0, 20.0))
    assert crossings[0][3] == "enters land"
    assert 9.0 < crossings[0][2] < 10.0  # the coast at Cap Lopez, near 9.3 deg E
    assert crossings[0][0] == pytest.approx(crossings[0][2] / 2, abs=1e-9)  # time along it


def test_a_straight_trace_crosses_a_circle_and_a_polygon_where_geometry_says():
    # Along the equator the geodesic is the arc of the equatorial radius: a circle of 100 km
    # around (0, 5) spans 100 / (6378.137 pi / 180) degrees of longitude either side.
    half_width = 100.0 / (6378.137 * math.pi / 180)
    trace = straight_trace(0.0, 0.0, 0.0, 10.0)
    passage = zone_passages(trace, load_zone("0, 5, 100 km"))
    assert len(passage["entries"]) == 1 and len(passage["exits"]) == 1
    assert passage["entries"][0][0] == pytest.approx(5 - half_width, abs=1e-6)
    assert passage["exits"][0][2] == pytest.approx(5 + half_width, abs=1e-6)
    assert passage["closest_approach_km"] == 0.0
    square = {"type": "Polygon",
              "coordinates": [[[2, -1], [3, -1], [3, 1], [2, 1], [2, -1]]]}
    zone = Zone("square", shape=shapely.geometry.shape(square))
    passage = zone_passages(trace, zone)
    assert passage["entries"][0][0] == pytest.approx(2.0, abs=1e-9)
    assert passage["exits"][0][0] == pytest.approx(3.0, abs=1e-9)
    # A trace 1 deg north of the circle's centre passes 1 deg of latitude (110.57 km on
    # WGS84 at the equator) from it: 10.57 km outside.
    clear = zone_passages(straight_trace(1.0, 0.0, 1.0, 10.0), load_zone("0, 5, 100 km"))
    assert clear["entries"] == [] and clear["exits"] == []
    assert clear["closest_approach_km"] == pytest.approx(10.574, abs=0.01)
    assert clear["closest_time_s"] == pytest.approx(5.0)


def polygon(*rings):
    return {"type": "Polygon", "coordinates": [list(map(list, ring)) for ring in rings]}


BOX = [(140, 39), (141, 39), (141, 40), (140, 40), (140, 39)]


# A zone as given (a circle text, a campaign file's object, or the GeoJSON of a file), and the
# message that refuses it.
@pytest.mark.parametrize("spec, message", [
    ("missing.geojson", "zone file missing.geojson: No such file"),
    ({"centre": [0, 5]}, "radius"),
    ("91, 0, 10 km", "latitude"),
    ("38.0,149.6,5", r"'38.0,149.6,5': the radius needs its unit: give \"LAT,LON,RADIUS km\""),
    ("38.0,149.6,5 mi", "unknown unit 'mi'"),
    ({"centre": [38, 140.6], "radius[km]": True}, r'"radius\[km\]" must be a number .*, not true'),
    ({"centre": [True, 140.6], "radius[km]": 5}, r'"centre" must be \[LAT, LON\].*not \[true'),
    ({"centre": [38, 140.6], "radius": 5}, "unknown key 'radius'"),
    ({"centre": [38, 140.6], "radius[km]": 5, "name": "a\x1b[2Jb"}, "without control"),
    ({"geojson": 3}, r'"geojson" names a file'),
    (7, "give a GeoJSON file"),
    (polygon([(39, 140.5), (39, 141), (40, 141), (40, 140.5), (39, 140.5)]),
     r"coordinates\[0\]\[0\]: latitude 140.5 lies outside -90 to 90 deg; GeoJSON writes "
     r"longitude first"),
    (polygon([(140, 39), (141, 39), (141, 95), (140, 39)]),
     r"coordinates\[0\]\[2\]: latitude 95 lies outside -90 to 90 deg$"),
    (polygon([(140, 39), (541, 39), (141, 40), (140, 39)]), "longitude 541 lies outside"),
    (polygon([(-170, 39), (200, 39), (200, 40), (-170, 40), (-170, 39)]), "span more than 360"),
    (polygon(BOX[:-1]), r"coordinates\[0\]: the ring is not closed"),
    (polygon([(140, 39), (141, 39), (140, 39)]), "at least three different positions"),
    (polygon([(140, 39), (141, 40), (141, 39), (140, 40), (140, 39)]), "crosses itself"),
    (polygon([(140, 39), (141,), (141, 40), (140, 39)]), r"coordinates\[0\]\[1\]: a position"),
    (polygon([(140, 39), (141, "39"), (141, 40), (140, 39)]), "a position is"),
    ({"type": "Feature", "properties": {"name": 5}, "geometry": polygon(BOX)},
     r"properties > name: a zone's name must be a text"),
    ({"type": "Point", "coordinates": [140, 39]}, "not 'Point'"),
])
def test_zone_errors_name_what_is_wrong(tmp_path, spec, message):
    if isinstance(spec, dict) and "type" in spec:
        (tmp_path / "zone.geojson").write_text(json.dumps(spec))
        spec = "zone.geojson"
    with pytest.raises(ZoneError, match=message):
        load_zone(spec, tmp_path)


def test_a_zone_is_named_by_its_own_name_else_by_its_file(tmp_path):
    feature = {"type": "Feature", "properties": {"name": "sea box"}, "geometry": polygon(BOX)}
    files = {"feature.geojson": feature,
             "collection.geojson": {"type": "FeatureCollection", "features": [feature]},
             "named.geojson": {"type": "FeatureCollection", "name": "layer",
                               "features": [feature]},
             "plain.geojson": polygon(BOX)}
    for name, doc in files.items():
        (tmp_path / name).write_text(json.dumps(doc))
    names = [load_zone(name, tmp_path).name for name in files]
    assert names == ["sea box", "sea box", "layer", "plain.geojson"]
    assert load_zone({"geojson": "feature.geojson", "name": "B"}, tmp_path).name == "B"
    assert load_zone({"centre": [0, 5], "radius[km]": 1, "name": "pad"}).name == "pad"
    assert load_zone("0, 5, 500 m").radius_km == 0.5
    sea = load_zone("feature.geojson", tmp_path)
    with pytest.raises(ZoneError, match="two zones are named 'sea box'"):
        distinct([sea, load_zone("collection.geojson", tmp_path)])
    # A requirement names a zone by its name, else loads a file or a circle of its own.
    flights = [CaseFlight("stage 1")]
    assert probability.parse("stage 1 inside sea box at 90 %, 90 % confidence", flights,
                             zones=[sea]).zone is sea
    with pytest.raises(ZoneError, match=r"sea bx: No such file.*nor is it the name of a zone "
                                        r"\('sea box'\)"):
        probability.parse("stage 1 inside sea bx at 90 %, 90 % confidence", flights, zones=[sea])


def nearest_on_edges(lat, lon, edges):
    """The geodesic distance [km] (GeographicLib) from a point to the nearest point of edges
    straight in longitude and latitude, by a grid along each edge refined three times around its
    best point: written apart from the zones' own search."""
    best = math.inf
    for (lon0, lat0), (lon1, lat1) in edges:
        low, high = 0.0, 1.0
        for _ in range(4):
            grid = np.linspace(low, high, 401)
            far = [Geodesic.WGS84.Inverse(lat, lon, lat0 + f * (lat1 - lat0),
                                          lon0 + f * (lon1 - lon0))["s12"] for f in grid]
            k = int(np.argmin(far))
            step = grid[1] - grid[0]
            low, high = max(0.0, grid[k] - step), min(1.0, grid[k] + step)
        best = min(best, far[k])
    return best / 1000.0


DIAGONAL = polygon([(140, 38), (141, 39), (140, 39), (140, 38)])
CUT_BOX = {"type": "MultiPolygon", "coordinates": [  # 170 E to 170 W, cut as RFC 7946 asks
    [[[170, -10], [180, -10], [180, 10], [170, 10], [170, -10]]],
    [[[-180, -10], [-170, -10], [-170, 10], [-180, 10], [-180, -10]]]]}
WRAPPED_BOX = polygon([(170, -10, 0), (190, -10, 0), (190, 10, 5), (170, 10, 5), (170, -10, 0)])
BOX_EDGES = [((170, -10), (170, 10)), ((190, -10), (190, 10)), ((170, 10), (190, 10)),
             ((170, -10), (190, -10))]
CAP = polygon([(-180, 88), (180, 88), (180, 90), (-180, 90), (-180, 88)])  # north of 88 N
HIGH = polygon([(20, 60), (23, 62.5), (20, 62.5), (20, 60)])  # a long diagonal edge at 61 N
HOLED = polygon(BOX, [(140.4, 39.4), (140.6, 39.4), (140.6, 39.6), (140.4, 39.6), (140.4, 39.4)])


# A polygon, a point (deg), whether it lies inside, and the edges of the zone itself (an
# antimeridian cut or a side along the pole is none) whose nearest point gives its distance.
@pytest.mark.parametrize("doc, lat, lon, inside, edges", [
    # 8.8 m outside the diagonal edge, and as far inside it
    (DIAGONAL, 38.5 - 6.415e-5, 140.5 + 6.415e-5, False, [((140, 38), (141, 39))]),
    (DIAGONAL, 38.5 + 6.415e-5, 140.5 - 6.415e-5, True, [((140, 38), (141, 39))]),
    # 48 km and 33 km off a diagonal edge, the nearest point within a piece of it
    (DIAGONAL, 38.2, 140.9, False, [((140, 38), (141, 39))]),
    (HIGH, 61.0, 21.9, False, [((20, 60), (23, 62.5))]),
    (CUT_BOX, 5, 0, False, BOX_EDGES),  # about 18,019 km away, the far side of the Earth
    (CUT_BOX, 5, 179, True, BOX_EDGES),  # 553 km within: the cut is no edge
    (CUT_BOX, -3, -175.5, True, BOX_EDGES),
    (CUT_BOX, 12, -171, False, BOX_EDGES),
    (WRAPPED_BOX, -3, -175.5, True, BOX_EDGES),  # the box in longitudes from 0 to 360
    (WRAPPED_BOX, 5, 0, False, BOX_EDGES),
    (CAP, 87.9, 10, False, [((-180, 88), (180, 88))]),  # 11.17 km below the cap
    (CAP, 89.5, -120, True, [((-180, 88), (180, 88))]),
    (HOLED, 39.5, 140.5, False, [((140.4, 39.4), (140.6, 39.4)), ((140.6, 39.4), (140.6, 39.6)),
                                 ((140.6, 39.6), (140.4, 39.6)), ((140.4, 39.6), (140.4, 39.4))]),
])
def test_inside_and_distance_share_the_polygons_edges(tmp_path, doc, lat, lon, inside, edges):
    (tmp_path / "zone.geojson").write_text(json.dumps(doc))
    zone = load_zone("zone.geojson", tmp_path)
    expected = nearest_on_edges(lat, lon, edges)
    assert zone.contains(lat, lon) == inside
    assert zone.distance_km(lat, lon) == (0.0 if inside else pytest.approx(expected, abs=1e-6))
    assert zone.signed_distance_km(lat, lon) == pytest.approx(
        -expected if inside else expected, abs=1e-6)


def test_a_trace_across_the_antimeridian_enters_and_leaves_a_cut_zone():
    f = np.linspace(0.0, 1.0, 41)  # 5 N from 160 E to 160 W, 40 s
    lon = (160.0 + 40.0 * f + 180.0) % 360.0 - 180.0
    trace = IipTrace("stage 1", 40.0 * f, np.full(41, 5.0), lon, np.full(41, 100.0),
                     np.full(41, 1000.0))
    passage = zone_passages(trace, Zone("box", shape=shapely.geometry.shape(CUT_BOX)))
    [[entered, _, at_entry]], [[left, _, at_exit]] = passage["entries"], passage["exits"]
    assert (entered, left) == pytest.approx((10.0, 30.0), abs=1e-6)
    assert (at_entry, at_exit) == pytest.approx((170.0, -170.0), abs=1e-6)
    assert passage["closest_approach_km"] == 0.0


def test_the_map_and_the_figure_draw_the_iip_trace_of_each_powered_flight(tmp_path):
    for file in (EXAMPLES / "launcher").iterdir():
        if file.is_file():
            shutil.copy(file, tmp_path)
    subprocess.run([os.environ["QUORVANE_EXE"]], cwd=tmp_path, check=True, capture_output=True)
    run = read_run(tmp_path)
    traces = quorvane.iip(run)
    root = kml.run_document(run.name, run.flights, traces).root
    ns = {"k": kml.KML_NAMESPACE}
    folder = next(f for f in root.iter(f"{{{kml.KML_NAMESPACE}}}Folder")
                  if f.find("k:name", ns).text == "IIP traces (vacuum fall)")
    names = [p.find("k:name", ns).text for p in folder.findall("k:Placemark", ns)]
    assert {"stage 1 IIP trace", "stage 2 IIP trace", "stage 3 IIP trace"} <= set(names)
    ax = plot.ground_track(run.flights, run.name, traces).axes[0]
    labels = ax.get_legend_handles_labels()[1]
    assert "IIP trace (vacuum fall)" in labels
    assert len([line for line in ax.lines if line.get_linestyle() == "-."]) >= len(traces)
    # The run's safety report: stage 1 comes down in a circle around its own impact point,
    # which its IIP trace enters near burnout.
    impact = next(f for f in run.flights if f.label == "stage 1").impact
    result = subprocess.run(
        [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-safety"), str(tmp_path), "--zone",
         f"{impact.lat},{impact.lon},20 km", "--json"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    safety = json.loads((tmp_path / "output" / "launcher_safety.json").read_text())
    assert json.loads(result.stdout) == safety
    stage1 = safety["flights"][0]
    assert list(stage1["impact_inside"].values()) == [True]
    [passage] = stage1["iip_trace"]["zones"]
    assert len(passage["entries"]) == 1 and 100 < passage["entries"][0][0] < 143
    wrong = subprocess.run(
        [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-safety"), str(tmp_path), "--zone",
         "nowhere.geojson"], capture_output=True, text=True)
    assert wrong.returncode == 1
    assert wrong.stderr == ("ERROR: zone file nowhere.geojson: No such file or "
                            "directory\n")
    for flight in ("stage 4", "stage1"):
        unknown = subprocess.run(
            [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-safety"), str(tmp_path),
             "--flight", flight], capture_output=True, text=True)
        assert unknown.returncode == 1
        assert (f"--flight '{flight}': launcher has no such flight (it has 'stage 1', "
                f"'stage 2', 'stage 3'") in unknown.stderr


# Clopper-Pearson 95 % intervals as published (C. J. Clopper, E. S. Pearson, Biometrika 26 (1934)
# 404-413; the values of the exact interval in L. D. Brown, T. T. Cai, A. DasGupta, Statistical
# Science 16 (2001) 101-133): 5 of 10 gives 0.1871 to 0.8129, 0 of 10 at most 0.3085, 0 of 20
# at most 0.1684.
@pytest.mark.parametrize("inside, cases, low, high", [
    (5, 10, 0.1871, 0.8129), (0, 10, 0.0, 0.3085), (0, 20, 0.0, 0.1684), (10, 10, 0.6915, 1.0),
])
def test_the_interval_is_clopper_pearsons(inside, cases, low, high):
    assert probability.interval(inside, cases) == pytest.approx([low, high], abs=1e-4)


class CaseFlight:
    def __init__(self, label):
        self.label = label


def test_zone_probability_of_a_case_set_with_a_known_count():
    flights = [CaseFlight("stage 1"), CaseFlight("stage 2")]
    zone = load_zone("0, 5, 100 km")
    # 10 cases: stage 1 inside 5 times, outside 3 times, not down twice; stage 2 never inside.
    inside, outside = (0.0, 5.3), (0.0, 7.0)
    cases = [[inside, outside]] * 5 + [[outside, outside]] * 3 + [[None, None]] * 2
    entries = probability.zone_probabilities([zone], iter(cases), flights)
    assert [(e["flight"], e["inside"], e["cases"]) for e in entries] == [
        ("stage 1", 5, 10), ("stage 2", 0, 10)]
    assert entries[0]["probability"] == 0.5
    assert entries[0]["interval 95 %"] == pytest.approx([0.1871, 0.8129], abs=1e-4)
    assert entries[1]["interval 95 %"] == pytest.approx([0.0, 0.3085], abs=1e-4)


def test_an_outside_requirement_takes_the_cases_of_the_binomial_bound():
    # None of n cases inside shows 99.9 % outside at 90 % confidence once 0.999^n <= 0.1:
    # n >= ln 0.1 / ln 0.999 = 2301.4.
    flights = [CaseFlight("stage 1")]
    requirement = probability.parse("stage 1 outside 0, 5, 100 km at 99.9 %, 90 % confidence",
                                    flights)
    outside = [(0.0, 7.0)]
    short = probability.check(requirement, iter([outside] * 2301), flights)
    enough = probability.check(requirement, iter([outside] * 2302), flights)
    assert (short["shown"], enough["shown"]) == (False, True)
    assert enough["cases needed without one against"] == 2302
    one_in = probability.check(requirement, iter([[(0.0, 5.0)]] + [outside] * 2301), flights)
    assert not one_in["shown"] and one_in["against"] == 1
    assert "2302 cases with none against" in probability.describe(one_in)
    with pytest.raises(ValueError, match="no flight 'stage 2'"):
        probability.parse("stage 2 outside 0, 5, 100 km at 99 %, 90 % confidence", flights)


def test_an_inside_requirement_counts_the_cases_not_inside_against_it():
    # 60 cases: 58 inside, 1 outside and 1 that did not come down. At 90 % inside with 90 %
    # confidence, 2 cases against are few enough: the binomial (60, 0.1) gives at most 2 with
    # probability 0.053, at most 0.1.
    flights = [CaseFlight("stage 1")]
    requirement = probability.parse("stage 1 inside 0, 5, 100 km at 90 %, 90 % confidence",
                                    flights)
    cases = [[(0.0, 5.3)]] * 58 + [[(0.0, 7.0)]] + [[None]]
    entry = probability.check(requirement, iter(cases), flights)
    assert (entry["cases"], entry["against"]) == (60, 2)
    assert scipy.stats.binom.cdf(2, 60, 0.1) <= 0.1 < scipy.stats.binom.cdf(3, 60, 0.1)
    assert entry["shown"] and entry["allowed against"] == 2


def test_a_campaign_counts_its_impacts_in_a_zone(tmp_path):
    for file in (EXAMPLES / "sounding").iterdir():
        if file.is_file():
            shutil.copy(file, tmp_path)
    zone = tmp_path / "zone.geojson"
    zone.write_text(json.dumps({"type": "Feature", "properties": {"name": "sea box"},
                                "geometry": polygon(BOX)}))
    result = subprocess.run(
        [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-mc"), "campaign.json", "-n", "20",
         "-j", "2", "-q", "--zone", "zone.geojson", "-r",
         "stage 1 inside sea box at 80 %, 90 % confidence"],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "sounding_mc" / "summary.json").read_text())
    [entry] = summary["zones"]
    assert (entry["zone"], entry["flight"], entry["cases"]) == ("sea box", "stage 1", 20)
    assert entry["interval 95 %"] == pytest.approx(
        probability.interval(entry["inside"], 20))
    [met] = summary["requirements"]
    assert (met["zone"], met["side"]) == ("sea box", "inside")
    # The footprint's overview draws the zone by its name.
    flown = campaign.load(tmp_path / "campaign.json")
    flown.zones = [load_zone("zone.geojson", tmp_path)]
    points = results.read_impacts(tmp_path / "sounding_mc" / "cases.csv", flown,
                                  [e["impacts"] for e in summary["impacts"]], 100)
    overview = figures.footprint_figure(flown, summary, points).axes[0]
    assert "zone sea box" in overview.get_legend_handles_labels()[1]
    twice = subprocess.run(
        [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-mc"), "campaign.json", "-n", "20",
         "--zone", "zone.geojson", "--zone", "zone.geojson"],
        cwd=tmp_path, capture_output=True, text=True)
    assert twice.returncode != 0 and "two zones are named 'sea box'" in twice.stderr


# A campaign file's "zones" and the message that refuses them.
@pytest.mark.parametrize("zones, message", [
    ([{"centre": [38, 140.6], "radius[km]": True}], r'zones\[0\]: zone .*"radius\[km\]" must'),
    ([{"centre": [True, 140.6], "radius[km]": 5}], r'zones\[0\]: zone .*"centre" must'),
    ([{"centre": [38, 140.6], "radius[km]": 5, "name": "pad"},
      {"centre": [39, 140.6], "radius[km]": 5, "name": "pad"}],
     r'zones: two zones are named \'pad\''),
    ("zone.geojson", r'zones: must be a list of zones'),
])
def test_a_campaign_files_zones_are_refused_with_their_place(tmp_path, zones, message):
    path = tmp_path / "campaign.json"
    path.write_text(json.dumps({"base": str(EXAMPLES.resolve() / "sounding" / "param_sample.json"),
                                "cases": 2, "seed": 1, "dispersions": [], "zones": zones}))
    with pytest.raises(campaign.CampaignError, match=message):
        campaign.load(path)


def test_the_figure_of_a_run_without_a_powered_flight_shows_its_ground_track(tmp_path):
    # A body released at 20 km with its engine never lit: no IIP trace, and no zone given.
    doc = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    doc["name(str)"] = "drop"
    doc["launch"]["position LLH[deg,deg,m]"] = [39.5, 140.0, 20000.0]
    doc["launch"]["velocity NED[m/s]"] = [0.0, 300.0, -50.0]
    doc["stage1"]["thrust"]["burn end time(time of each stage)[s]"] = 0.0
    (tmp_path / "param_sample.json").write_text(json.dumps(doc))
    shutil.copy(EXAMPLES / "sounding" / "CA_sounding.csv", tmp_path)
    subprocess.run([os.environ["QUORVANE_EXE"]], cwd=tmp_path, check=True, capture_output=True)
    result = subprocess.run(
        [os.path.join(os.environ["QUORVANE_BIN"], "quorvane-safety"), str(tmp_path),
         "--figure", str(tmp_path / "map.png")], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert "IIP trace" not in result.stdout and (tmp_path / "map.png").stat().st_size > 0
    run = read_run(tmp_path)
    from quorvane.safety.figures import safety_map
    ax = safety_map(run, quorvane.iip(run), []).axes[0]
    impact = run.flights[0].impact
    west, east = ax.get_xlim()
    assert ax.get_title() == "drop: ground track of stage 1" and west < impact.lon < east
