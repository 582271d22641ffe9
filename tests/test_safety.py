"""Range safety against outside truth: the vacuum impact point against a brute-force DOP853
propagation of the same fall (iip_reference.py), distances on the WGS84 ellipsoid by
GeographicLib."""

import math
import os
import pathlib

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic

import iip_reference as ref
import quorvane
from quorvane import _core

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
