"""Parachutes against outside truth: the terminal descent rate sqrt(2 m g / (rho CdS)) through the
U.S. Standard Atmosphere 1976 (its defining constants, NOAA-S/T 76-1562, with the altitude taken as
the layer altitude, as the simulator's standard atmosphere does) under WGS84 normal gravity
(Somigliana's formula with the second-order free-air correction, NIMA TR8350.2 eqs. 4-1 and
4-3); the time to descend under a constant canopy against an independent integration of the
same drag law (scipy's solve_ivp); the drift in a constant wind; the trigger and the lag on the
dense output; the keys as a user types them."""

import copy
import math
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
from geographiclib.geodesic import Geodesic
from scipy.integrate import solve_ivp

import quorvane

EXE = os.environ.get("QUORVANE_EXE", "")
BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples"))
# WGS84 normal gravity (NIMA TR8350.2).
A, F = 6378137.0, 1 / 298.257223563
GAMMA_E, K_SOMIGLIANA, E2 = 9.7803253359, 0.00193185265241, 6.69437999013e-3
M_RATIO = 0.00344978650684  # omega^2 a^2 b / GM


def normal_gravity(latitude_deg, h):
    s2 = math.sin(math.radians(latitude_deg)) ** 2
    gamma = GAMMA_E * (1 + K_SOMIGLIANA * s2) / math.sqrt(1 - E2 * s2)
    return gamma * (1 - 2 * h / A * (1 + F + M_RATIO - 2 * F * s2) + 3 * h * h / (A * A))


# U.S. Standard Atmosphere 1976, the layers up to 32 km: base altitude [m], base temperature
# [K], lapse rate [K/m]; sea-level pressure [Pa], air's gas constant R*/M0 [J/(kg K)].
LAYERS = ((0.0, 288.15, -0.0065), (11000.0, 216.65, 0.0), (20000.0, 216.65, 0.001))
P0, R_AIR, G0 = 101325.0, 8.31432 / 0.0289644, 9.80665


def density_1976(h):
    p = P0
    for (base, t_base, lapse), top in zip(LAYERS, [layer[0] for layer in LAYERS[1:]] + [32000]):
        top_here = min(h, top)
        if lapse == 0:
            p_top = p * math.exp(-G0 * (top_here - base) / (R_AIR * t_base))
        else:
            p_top = p * ((t_base + lapse * (top_here - base)) / t_base) ** (-G0 / (R_AIR * lapse))
        if h <= top:
            return p_top / (R_AIR * (t_base + lapse * (h - base)))
        p = p_top
    raise ValueError("above 32 km")


LATITUDE = 35.0


def drop(height, mass, parachutes, end_time, wind=(0.0, 0.0), climb=0.0, step=0.1):
    """A body launched at `height` [m] above the ellipsoid (its launch site's ground) at rest or
    straight up at `climb` [m/s], flying ballistically (its own drag 1e-9 of the canopies') under
    `parachutes`; its flight ends at sea level."""
    return {
        "name(str)": "drop",
        "calculate condition": {"end time[s]": end_time, "time step for output[s]": step},
        "launch": {"position LLH[deg,deg,m]": [LATITUDE, 139.0, height],
                   "velocity NED[m/s]": [0, 0, -climb]},
        "wind": {"wind file exist?(bool)": False, "wind file name(str)": "",
                 "const wind[m/s,deg]": list(wind)},
        "stage1": {
            "power flight mode(int)": 0, "free flight mode(int)": 2, "mass initial[kg]": mass,
            "thrust": {"Isp vac file exist?(bool)": False, "Isp vac file name(str)": "",
                       "const Isp vac[s]": 200, "thrust vac file exist?(bool)": False,
                       "thrust vac file name(str)": "", "const thrust vac[N]": 0,
                       "burn start time(time of each stage)[s]": 0,
                       "burn end time(time of each stage)[s]": 0, "throat diameter[m]": 0.1,
                       "nozzle expansion ratio[-]": 5, "nozzle exhaust pressure[Pa]": 50000},
            "aero": {"body diameter[m]": 0.3, "normal coefficient file exist?(bool)": False,
                     "normal coefficient file name(str)": "",
                     "const normal coefficient[-]": 0.0,
                     "axial coefficient file exist?(bool)": False,
                     "axial coefficient file name(str)": "", "const axial coefficient[-]": 0.0,
                     "ballistic coefficient(ballistic flight mode)[kg/m2]": 1e12},
            "attitude": {"attitude file exist?(bool)": False, "attitude file name(str)": "",
                         "const elevation[deg]": 90, "const azimth[deg]": 0},
            "dumping product": {"dumping product exist?(bool)": False,
                                "dumping product mass[kg]": 0,
                                "dumping product ballistic coefficient[kg/m2]": 0,
                                "additional speed at dumping NED[m/s,m/s,m/s]": [0, 0, 0]},
            "stage": {"following stage exist?(bool)": False},
            "attitude neutrality(3DoF)": {"considering neutrality?(bool)": False,
                                          "CG, Controller position file(str)": "",
                                          "CP file(str)": ""},
            "parachutes": parachutes,
        },
    }


def canopy(name="canopy", area=100.0, trigger="apogee", **keys):
    return {"name(str)": name, "drag area CdS[m2]": area, "trigger(str)": trigger, **keys}


@pytest.mark.parametrize("height", [1000.0, 5000.0, 11000.0, 16000.0, 25000.0])
@pytest.mark.parametrize("areas,replaces", [((100.0,), False), ((20.0, 80.0), False),
                                            ((20.0, 100.0), True)])
def test_descent_rate_is_the_terminal_velocity(height, areas, replaces):
    mass = 10.0
    parachutes = [canopy("drogue", areas[0])]
    if len(areas) > 1:
        parachutes.append(canopy("main", areas[1], "previous parachute", **{
            "trigger delay[s]": 1.0, "replaces earlier?(bool)": replaces}))
    area = areas[-1] if replaces else sum(areas)
    run = quorvane.fly(drop(height + 30.0, mass, parachutes, 100.0))
    flight = run.flights[0]
    altitude = flight["altitude(m)"]
    k = int(np.argmin(np.abs(altitude - height)))
    assert abs(altitude[k] - height) < 1.0
    h = altitude[k]
    g = normal_gravity(LATITUDE, h)
    terminal = math.sqrt(2 * mass * g / (density_1976(h) * area))
    # Falling into denser air, the body lags its terminal velocity by v^2 / (4 g H) to first
    # order, H the density's scale height there.
    scale_height = 2.0 / math.log(density_1976(h - 1.0) / density_1976(h + 1.0))
    expected = terminal * (1 + terminal ** 2 / (4 * g * scale_height))
    assert flight["vel_NED_Z(m/s)"][k] == pytest.approx(expected, rel=2e-5)
    opening = [e for e in flight.events if e["event"] == "parachute opening"][-1]
    assert opening["parachute"] == parachutes[-1]["name(str)"]


def test_time_to_descend_under_a_constant_canopy_is_that_of_the_drag_law():
    mass, area, height = 50.0, 10.0, 3000.0
    run = quorvane.fly(drop(height, mass, [canopy(area=area)], 1000.0, step=1.0), rows=False)
    end = run.flights[0].end
    assert end["kind"] == "impact"

    def fall(t, y):  # y = (height, descent rate); the body's own drag q / 1e12 kg/m2 included
        h, v = y
        q = 0.5 * density_1976(max(h, 0.0)) * v * abs(v)
        return [-v, normal_gravity(LATITUDE, h) - q * area / mass - q / 1e12]

    ground = lambda t, y: y[0] + 0.001  # noqa: E731  (the flight's ground: 1 mm below 0 m)
    ground.terminal = True
    reference = solve_ivp(fall, (0, 1000), [height, 0.0], events=ground, rtol=1e-11, atol=1e-9)
    assert end["time_s"] == pytest.approx(reference.t_events[0][0], rel=1e-4)
    assert end["descent_rate_m_s"] == pytest.approx(reference.y_events[0][0][1], rel=1e-4)
    assert end["speed_ground_m_s"] == pytest.approx(end["descent_rate_m_s"], rel=1e-3)


def test_drift_in_a_constant_wind_is_the_wind_times_the_descent_time():
    wind = 8.0  # [m/s] from the west: the canopy drifts east
    run = quorvane.fly(drop(2000.0, 20.0, [canopy(area=30.0)], 1000.0, wind=(wind, 270.0),
                            step=1.0))
    flight = run.flights[0]
    time, east = flight["time(s)"], flight["vel_NED_Y(m/s)"]
    after = time > 30.0  # the canopy's transient lasts a few seconds
    assert np.abs(east[after] - wind).max() < 1e-3 * wind
    assert np.abs(flight["vel_NED_X(m/s)"][after]).max() < 1e-3 * wind
    # The drift from the launch point: the wind's over the descent, less the transient's lag.
    latitude, longitude = flight["lat(deg)"], flight["lon(deg)"]

    def distance(k):
        return Geodesic.WGS84.Inverse(latitude[0], longitude[0], latitude[k], longitude[k])["s12"]

    t_impact = flight.end["time_s"]
    impact = Geodesic.WGS84.Inverse(latitude[0], longitude[0], flight.end["latitude_deg"],
                                    flight.end["longitude_deg"])["s12"]
    assert 0.0 < t_impact - impact / wind < 5.0
    # On the ground the drift at a height h is shorter by h over the Earth's radius (3e-4 at
    # 2 km).
    k = int(np.searchsorted(time, 40.0))
    assert impact - distance(k) == pytest.approx(wind * (t_impact - time[k]), rel=3e-4)


@pytest.mark.parametrize("trigger,site,ellipsoid_height", [
    ("altitude above ground", 0.0, 1500.0),
    ("altitude above ground", 400.0, 1900.0),
    ("altitude above ellipsoid", 400.0, 1500.0),
])
def test_trigger_altitude_and_lag_are_located_to_the_millisecond(trigger, site, ellipsoid_height):
    lag, inflation, mass, area = 1.5, 2.0, 30.0, 25.0
    parachute = canopy("main", area, trigger, **{"trigger altitude[m]": 1500.0, "lag[s]": lag,
                                                 "inflation time[s]": inflation})
    # Shot up from the site to about 4.6 km above it.
    run = quorvane.fly(drop(site, mass, [parachute], 500.0, climb=300.0, step=0.01))
    flight = run.flights[0]
    trigger_event = next(e for e in flight.events if e["event"] == "parachute trigger")
    opening = next(e for e in flight.events if e["event"] == "parachute opening")
    fall_speed = trigger_event["speed_ground_m_s"]
    # Within 1 ms of the crossing: within the distance fallen in 1 ms.
    assert abs(trigger_event["altitude_m"] - ellipsoid_height) < 1e-3 * fall_speed
    assert opening["time_s"] - trigger_event["time_s"] == pytest.approx(lag, abs=1e-6)
    # The canopy's drag enters the ballistic mode's drag deceleration: none before the opening,
    # growing linearly over the inflation time, whole after it.
    time = flight["time(s)"]
    drag = -flight["airforce_Body_X[N]"]
    q = flight["dynamic pressure(Pa)"]
    since = time - opening["time_s"]
    own = q / 1e12
    assert np.all(drag[since < -1e-3] == pytest.approx(own[since < -1e-3], abs=1e-12))
    fraction = np.clip(since, 0.0, inflation) / inflation
    inflating = since > 1e-3
    assert drag[inflating] == pytest.approx(own[inflating] + q[inflating] * area *
                                            fraction[inflating] / mass, rel=1e-9)


def test_a_parachute_that_fails_to_open_leaves_the_fall_ballistic():
    parachutes = [canopy("drogue", 2.0, **{"opens?(bool)": False}),
                  canopy("main", 40.0, "altitude above ellipsoid",
                         **{"trigger altitude[m]": 800.0})]
    run = quorvane.fly(drop(3000.0, 20.0, parachutes, 500.0, step=1.0), rows=False)
    events = [(e["event"], e["parachute"]) for e in run.flights[0].events if "parachute" in e]
    assert events == [("parachute trigger", "drogue"), ("parachute failure", "drogue"),
                      ("parachute trigger", "main"), ("parachute opening", "main")]
    main = next(e for e in run.flights[0].events if e["event"] == "parachute opening")
    assert main["speed_ground_m_s"] > 100  # it opens at the speed of a free fall


def test_parachute_keys_are_overridden_like_any_other():
    vehicle = quorvane.Vehicle(drop(3000.0, 20.0, [canopy(area=10.0)], 1000.0, step=1.0))
    path = ("stage1", "parachutes", 0, "drag area CdS[m2]")
    small, large = (vehicle.fly({path: area}).flights[0].end for area in (10.0, 40.0))
    assert large["descent_rate_m_s"] == pytest.approx(small["descent_rate_m_s"] / 2, rel=1e-3)


@pytest.mark.parametrize("change,message", [
    ({"trigger(str)": "apoge"}, '"trigger(str)" ("apoge") must be one of "apogee"'),
    ({"trigger(str)": "previous parachute"}, "but it is the first one"),
    ({"lag[s]": -1}, '"lag[s]" must be a finite number, 0 or more'),
    ({"drag area CdS[m2]": 0}, '"drag area CdS[m2]" must be a positive finite number'),
    ({"trigger(str)": "altitude above ground"}, '"trigger altitude[m]" is missing'),
    ({"trigger delay[s]": 2}, "applies to a time after an event only"),
    ({"name(str)": 3}, '"name(str)" is a number, not a string'),
])
def test_mistakes_in_a_parachute_are_refused_with_their_key(change, message):
    parameters = drop(3000.0, 20.0, [dict(canopy(), **change)], 100.0)
    with pytest.raises(quorvane.SimulationError) as error:
        quorvane.fly(parameters, rows=False)
    assert message in str(error.value)
    assert '"parachutes" > element 0 > ' in str(error.value)


@pytest.mark.parametrize("change,message", [
    ({"lag[ms]": 2}, 'unknown key "parachutes" > element 0 > "lag[ms]"; did you mean "lag[s]"?'),
    ({"trigger(str)": "separation"}, 'parachute "canopy" never triggers: no stage separates'),
    ({"trigger(str)": "jettison"}, 'parachute "canopy" never triggers: the stage jettisons'),
    ({"trigger(str)": "altitude above ground", "trigger altitude[m]": 1.5},
     '"trigger altitude[m]" (1.5 m): parachute "canopy" opens too low to slow the fall; is the '
     'altitude in km?'),
])
def test_slips_in_a_parachute_are_warned_of(change, message):
    parameters = drop(3000.0, 20.0, [dict(canopy(), **change)], 100.0)
    with pytest.warns(quorvane.ParameterWarning) as warned:
        quorvane.fly(parameters, rows=False)
    assert any(message in str(w.message) for w in warned), [str(w.message) for w in warned]


def test_a_dumping_product_has_no_burnout_to_trigger_on():
    parameters = drop(3000.0, 20.0, [], 100.0)
    dump = parameters["stage1"]["dumping product"]
    dump["parachutes"] = [canopy(trigger="burnout")]
    with pytest.raises(quorvane.SimulationError, match="a dumping product has no engine"):
        quorvane.fly(copy.deepcopy(parameters), rows=False)


def test_the_bundled_recovery_lands_its_payload_and_draws_its_descent(tmp_path):
    run_dir = tmp_path / "sounding"
    shutil.copytree(EXAMPLES / "sounding", run_dir, ignore=shutil.ignore_patterns("output", "*_mc"))
    flown = subprocess.run([EXE, "recovery.json"], cwd=run_dir, capture_output=True, text=True)
    # The launch-day table ends at 31 km, below the apogee: the one note says so.
    assert flown.returncode == 0, flown.stderr
    assert [line for line in flown.stderr.splitlines()
            if "rises above the top row of atmosphere table" not in line] == [], flown.stderr
    printed = subprocess.run([BIN / "quorvane-report", ".", "--name", "sounding_recovery"],
                             cwd=run_dir, capture_output=True, text=True, check=True).stdout
    assert "drogue, descent 31.7 m/s" in printed and "main, descent 6.2 m/s" in printed
    drawn = subprocess.run([BIN / "quorvane-plot", ".", "--name", "sounding_recovery"],
                           cwd=run_dir, capture_output=True, text=True, check=True).stdout
    descent = run_dir / "output" / "sounding_recovery_descent.png"
    assert str(descent.relative_to(run_dir)) in drawn.split()
    assert descent.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    subprocess.run([BIN / "quorvane-report", ".", "--name", "sounding_recovery", "--html"],
                   cwd=run_dir, capture_output=True, text=True, check=True)
    page = (run_dir / "report.html").read_text()
    assert "Altitude and descent rate (log scale) of every flight that opens parachutes" in page
    assert "drogue, descent 31.7 m/s" in page


def test_a_flight_ended_by_an_error_keeps_its_parachute_events(tmp_path):
    # The normal-force table ends at 20 deg: the body, nose up, meets 180 deg as it turns to
    # fall at its apogee, after the canopy opened on the way up, and the run stops there.
    angles = [20.0 * k / 13 for k in range(14)]  # the table's 14 columns of angle
    rows = [[0.0] + angles] + [[mach] + [0.01 * a for a in angles] for mach in (0.0, 10.0)]
    (tmp_path / "CN.csv").write_text("".join(",".join(map(str, r)) + "\n" for r in rows))
    parameters = drop(0.0, 20.0, [canopy(area=0.5, trigger="burnout")], 100.0)
    stage = parameters["stage1"]
    stage["free flight mode(int)"] = 1
    stage["thrust"].update({"const thrust vac[N]": 2000.0, "throat diameter[m]": 0.01,
                            "burn end time(time of each stage)[s]": 2.0})
    stage["aero"].update({"normal coefficient file exist?(bool)": True,
                          "normal coefficient file name(str)": "CN.csv"})
    with pytest.raises(quorvane.SimulationError, match="is outside the table's 0 to 20") as error:
        quorvane.fly(parameters, workdir=tmp_path, rows=False)
    flight = error.value.run.flights[0]
    assert flight.end["kind"] == "error"
    opening = next(e for e in flight.events if e["event"] == "parachute opening")
    assert opening["time_s"] == pytest.approx(2.0, abs=1e-6)
    assert opening["parachute"] == "canopy" and opening["descent_rate_m_s"] is None
