"""The gravity model "J2 gravitation" against outside truth: the Jacobi integral of a vacuum coast
in the Earth-fixed frame, the nodal regression of a J2 orbit (-3/2 n J2 (R/p)^2 cos i, and
Brouwer's second-order secular term), and a vacuum fall from the launcher's stage-1 burnout
against scipy's DOP853 integrating the gradient of the point mass plus J2 potential, written out
here; distances on the WGS84 ellipsoid by GeographicLib."""

import math
import os
import pathlib

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic
from scipy.integrate import solve_ivp

import iip_reference as ref
import quorvane
from quorvane import _core

EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
KEY = ("calculate condition", "gravity model(str)")
VERTICAL, GRAVITATION = "J2 along the vertical", "J2 gravitation"

# The gravity field's constants: the simulator's own, as its documentation gives them.
MU = 3.986004e14  # [m3/s2]
R = 6378135.0  # [m]
J2 = 0.001623945 / 1.5
OMEGA = 7.2921159e-05  # [rad/s], the Earth's rotation of the frame conversions


def potential(pos):
    """Point mass plus J2 [m2/s2] at ECI positions (n, 3)."""
    r = np.linalg.norm(pos, axis=1)
    sin2 = (pos[:, 2] / r) ** 2
    return -MU / r * (1 - J2 * (R / r) ** 2 * (3 * sin2 - 1) / 2)


def gravitation(pos):
    """Minus the gradient of `potential` at one ECI position [m/s2]."""
    x, y, z = pos
    r2 = x * x + y * y + z * z
    r = math.sqrt(r2)
    c = 1.5 * J2 * R * R / r2
    f = -MU / (r2 * r)
    return np.array([f * x * (1 - c * (5 * z * z / r2 - 1)), f * y * (1 - c * (5 * z * z / r2 - 1)),
                     f * z * (1 - c * (5 * z * z / r2 - 3))])


def coast(lat, lon, height, vel_ned, end, step, model):
    """A body without thrust or aerodynamic force, released at (lat, lon, height) moving at
    vel_ned relative to the ground, flown in process; its stage-1 flight."""
    zero = {"Isp vac file exist?(bool)": False, "Isp vac file name(str)": "",
            "const Isp vac[s]": 300, "thrust vac file exist?(bool)": False,
            "thrust vac file name(str)": "", "const thrust vac[N]": 0,
            "burn start time(time of each stage)[s]": 0,
            "burn end time(time of each stage)[s]": 0, "throat diameter[m]": 0.1,
            "nozzle expansion ratio[-]": 5, "nozzle exhaust pressure[Pa]": 0}
    aero = {"body diameter[m]": 1.0, "normal coefficient file exist?(bool)": False,
            "normal coefficient file name(str)": "", "const normal coefficient[-]": 0,
            "axial coefficient file exist?(bool)": False, "axial coefficient file name(str)": "",
            "const axial coefficient[-]": 0,
            "ballistic coefficient(ballistic flight mode)[kg/m2]": 100}
    params = {
        "name(str)": "coast",
        "calculate condition": {"end time[s]": end, "time step for output[s]": step,
                                "gravity model(str)": model},
        "launch": {"position LLH[deg,deg,m]": [lat, lon, height],
                   "velocity NED[m/s]": list(vel_ned)},
        "wind": {"wind file exist?(bool)": False, "wind file name(str)": "",
                 "const wind[m/s,deg]": [0, 0]},
        "stage1": {"power flight mode(int)": 0, "free flight mode(int)": 0,
                   "mass initial[kg]": 1000, "thrust": zero, "aero": aero,
                   "attitude": {"attitude file exist?(bool)": False,
                                "attitude file name(str)": "", "const elevation[deg]": 0,
                                "const azimth[deg]": 0},
                   "stage": {"following stage exist?(bool)": False}}}
    run = quorvane.fly(params)
    assert run.status == "ok", run.error
    return run.flights[0]


def circular_orbit(height, inclination_deg, orbits, step, model):
    """A circular orbit started northwards over the equator at longitude 0: (flight, period)."""
    r = R + height
    speed = math.sqrt(MU / r)
    i = math.radians(inclination_deg)
    # Inertial velocity towards azimuth 90 deg - i, less the ground's own eastward speed.
    vel_ned = (speed * math.sin(i), speed * math.cos(i) - OMEGA * (6378137.0 + height), 0.0)
    period = 2 * math.pi * math.sqrt(r ** 3 / MU)
    return coast(0.0, 0.0, height, vel_ned, orbits * period, step, model), period


def jacobi(rows):
    """1/2 |v_ECEF|^2 - 1/2 omega^2 (x^2 + y^2) + U of each row [m2/s2]."""
    pos, vel = rows[:, 6:9], rows[:, 9:12]
    vel_ecef = vel - np.cross([0.0, 0.0, OMEGA], pos)
    return (0.5 * np.sum(vel_ecef ** 2, axis=1)
            - 0.5 * OMEGA ** 2 * (pos[:, 0] ** 2 + pos[:, 1] ** 2) + potential(pos))


def test_the_jacobi_integral_of_a_coast_stays_constant_with_the_gravitation():
    """Over one orbit the Jacobi integral holds to 1e-8 of itself with the gravitation; gravity
    along the vertical has no potential, and its drift is the figure docs/gravity.md gives."""
    drift = {}
    for model in (GRAVITATION, VERTICAL):
        flight, _ = circular_orbit(400e3, 51.6, 1, 10.0, model)
        j = jacobi(flight.rows)
        drift[model] = float(np.max(np.abs(j - j[0])) / abs(j[0]))
    print(f"\nJacobi integral over one orbit, largest relative change: "
          f"{GRAVITATION} {drift[GRAVITATION]:.1e}, {VERTICAL} {drift[VERTICAL]:.1e}")
    assert drift[GRAVITATION] <= 1e-8
    assert drift[VERTICAL] > 100 * drift[GRAVITATION]


# (inclination [deg], whether Brouwer's second-order term is below 0.1 % of the first-order rate)
NODE_CASES = [(30.0, False), (50.0, True), (63.4, True), (98.0, True)]


@pytest.mark.parametrize("inclination_deg, first_order_within_0_1_percent", NODE_CASES)
def test_the_node_regresses_at_the_closed_form_rate(inclination_deg,
                                                    first_order_within_0_1_percent):
    """The ascending node, taken where each revolution crosses the equator northwards (so that
    the short-period terms are alike at every sample), against -3/2 n J2 (R/p)^2 cos i with the
    mean elements (the osculating ones averaged over whole revolutions, Brouwer's to first
    order), and against that rate with the second-order secular term of Brouwer (Astron. J. 64,
    1959, dh/dt; for e = 0: 3/8 gamma^2 n (16 cos i - 76 cos^3 i), gamma = J2/2 (R/p)^2)."""
    flight, _ = circular_orbit(500e3, inclination_deg, 12, 5.0, GRAVITATION)
    t, pos, vel = flight.rows[:, 0], flight.rows[:, 6:9], flight.rows[:, 9:12]
    h = np.cross(pos, vel)
    node = np.unwrap(np.arctan2(h[:, 0], -h[:, 1]))
    up = np.flatnonzero((pos[:-1, 2] < 0) & (pos[1:, 2] >= 0))
    f = -pos[up, 2] / (pos[up + 1, 2] - pos[up, 2])
    crossing_t = t[up] + f * (t[up + 1] - t[up])
    crossing_node = node[up] + f * (node[up + 1] - node[up])
    assert len(up) >= 10
    rate = (crossing_node[-1] - crossing_node[0]) / (crossing_t[-1] - crossing_t[0])

    whole = (t >= crossing_t[0]) & (t < crossing_t[-1])
    r, v2 = np.linalg.norm(pos, axis=1), np.sum(vel ** 2, axis=1)
    a = np.mean((1 / (2 / r - v2 / MU))[whole])
    e_vec = np.cross(vel, h) / MU - pos / r[:, None]
    p = a * (1 - np.mean(np.sum(e_vec ** 2, axis=1)[whole]))
    cos_i = np.mean((h[:, 2] / np.linalg.norm(h, axis=1))[whole])
    n = math.sqrt(MU / a ** 3)
    first = -1.5 * n * J2 * (R / p) ** 2 * cos_i
    gamma = J2 / 2 * (R / p) ** 2
    second = first + 3 / 8 * gamma ** 2 * n * (16 * cos_i - 76 * cos_i ** 3)
    assert rate == pytest.approx(second, rel=5e-5)
    assert (abs(second / first - 1) < 1e-3) == first_order_within_0_1_percent
    if first_order_within_0_1_percent:
        assert rate == pytest.approx(first, rel=1e-3)


def fall(t0, pos, vel, ground, model):
    """(latitude, longitude) [deg] where DOP853 brings the state down in vacuum: the
    gravitation above, or gravity along the vertical (iip_reference.py)."""
    if model == VERTICAL:
        return ref.impact(t0, pos, vel, ground)[:2]

    def derivative(t, s):
        return np.concatenate([s[3:], gravitation(s[:3])])

    def below(t, s):
        return ref.llh(ref.rotation(t) @ s[:3])[2] - ground
    below.terminal, below.direction = True, -1
    sol = solve_ivp(derivative, (t0, t0 + 5000.0), np.concatenate([pos, vel]), method="DOP853",
                    rtol=1e-12, atol=1e-6, events=below)
    te, se = sol.t_events[0][0], sol.y_events[0][0]
    lat, lon, _ = ref.llh(ref.rotation(te) @ se[:3])
    return math.degrees(lat), math.degrees(lon)


def metres(a, b):
    return Geodesic.WGS84.Inverse(a[0], a[1], b[0], b[1])["s12"]


@pytest.fixture(scope="module")
def launcher():
    vehicle = quorvane.Vehicle("param_sample.json", workdir=EXAMPLES / "launcher")
    return {model: vehicle.fly({KEY: model}, rows=True) for model in (VERTICAL, GRAVITATION)}


@pytest.mark.parametrize("model", [GRAVITATION, VERTICAL])
def test_the_iip_at_stage_1_burnout_predicts_the_vacuum_fall(launcher, model):
    """The launcher's stage 1 at its burnout, released again without air (a coast from the same
    Earth-fixed state, which both models see alike whenever it starts): the run's IIP at burnout
    is where that fall comes down, to the metre, and with the gravitation DOP853 agrees to 5 m."""
    stage1 = launcher[model].flight("stage 1")
    burnout = stage1.event("burnout")
    row = stage1.rows[np.flatnonzero(stage1["time(s)"] == burnout["time_s"])[0]]
    llh = (row[3], row[4], row[5])
    vacuum = coast(*llh, row[12:15], 2000.0, 10.0, model)
    assert vacuum.end["kind"] == "impact"
    landed = (vacuum.end["latitude_deg"], vacuum.end["longitude_deg"])
    iip = (burnout["iip"]["latitude_deg"], burnout["iip"]["longitude_deg"])
    assert metres(iip, landed) <= 1.0
    start = vacuum.rows[0]
    reference = fall(start[0], start[6:9], start[9:12], -0.001, model)
    assert metres(landed, reference) <= 5.0


def test_the_gravitation_moves_the_launchers_impacts_as_docs_gravity_md_says(launcher):
    """The flown impacts move north (the push towards the equator gone), by the table's figures
    to 5 %."""
    table = {"stage 1": 1048, "stage 2": 68130, "stage 2 dumping product": 1465}
    for name, documented in table.items():
        a, b = (launcher[m].flight(name).end for m in (VERTICAL, GRAVITATION))
        moved = Geodesic.WGS84.Inverse(a["latitude_deg"], a["longitude_deg"], b["latitude_deg"],
                                       b["longitude_deg"])
        assert moved["s12"] == pytest.approx(documented, rel=0.05), name
    assert launcher[GRAVITATION].summary["gravity_model"] == GRAVITATION
    assert "gravity_model" not in launcher[VERTICAL].summary


def test_the_iip_trace_of_a_run_falls_under_its_model(launcher):
    """quorvane.iip takes the run's model: the trace of a run flown with the gravitation is the
    vacuum impact of each row under it, and differs from the one under the default."""
    flown = launcher[GRAVITATION]
    trace = quorvane.iip(flown, land=False)[0]
    stage1 = flown.flight("stage 1")
    powered = stage1["is_powered(1=powered 0=free)"] != 0
    rows = stage1.rows[powered]
    own = _core.vacuum_impacts(rows[:, 0], rows[:, 6:9], rows[:, 9:12], -0.001, GRAVITATION)
    assert np.array_equal(trace.latitude_deg, own[:, 0], equal_nan=True)
    default = quorvane.iip(flown, land=False, gravity_model=VERTICAL)[0]
    assert metres((trace.latitude_deg[-1], trace.longitude_deg[-1]),
                  (default.latitude_deg[-1], default.longitude_deg[-1])) > 100
    with pytest.raises(ValueError, match='not one of "J2 along the vertical", "J2 gravitation"'):
        _core.vacuum_impacts(rows[:1, 0], rows[:1, 6:9], rows[:1, 9:12], -0.001, "J2")
