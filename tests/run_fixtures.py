"""Hand-made files of simulator runs for the Python tests: trajectory files written as the
simulator writes them, and run summary files in the simulator's format."""

import json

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


def state(time, altitude, lat, lon, downrange=0.0, speed=400.0, ground_speed=350.0, mass=900.0):
    return {"time_s": time, "altitude_m": altitude, "latitude_deg": lat, "longitude_deg": lon,
            "downrange_m": downrange, "speed_inertial_m_s": speed,
            "speed_ground_m_s": ground_speed, "mass_kg": mass}


def event(name, time, altitude, lat, lon, downrange=0.0, mass=900.0, **extra):
    """An event: its state and its own fields (extra)."""
    return dict(state(time, altitude, lat, lon, downrange, mass=mass), event=name, **extra)


def impact(time, lat, lon, downrange, path_angle=-60.0):
    return dict(state(time, 0.0, lat, lon, downrange), kind="impact",
                flight_path_angle_deg=path_angle)


def airborne(time, altitude, lat, lon, orbit=None):
    return dict(state(time, altitude, lat, lon), kind="airborne", orbit=orbit)


def orbit(perigee_km, apogee_km, inclination=39.1155):
    a = 6378.137 + (perigee_km + apogee_km) / 2
    return {"semi_major_axis_km": a, "eccentricity": (apogee_km - perigee_km) / (2 * a),
            "inclination_deg": inclination, "raan_deg": 43.0662,
            "argument_of_perigee_deg": 351.0312, "true_anomaly_deg": 130.08,
            "perigee_altitude_km": perigee_km, "apogee_altitude_km": apogee_km}


def flight(name, stage, file, rows, start, events, end, kind="stage"):
    return {"name": name, "kind": kind, "stage": stage, "trajectory_file": file, "rows": rows,
            "start": start, "events": events, "end": end}


def summary(name, flights, status="ok", error=None, max_altitude=300470, max_downrange=36064):
    return {"version": "0.40", "parameter_file": "param_sample.json", "name": name,
            "status": status, "error": error, "processing_time_ms": 12,
            "max_altitude_m": max_altitude, "max_downrange_m": max_downrange,
            "flights": flights,
            "files": [f["trajectory_file"] for f in flights if f["trajectory_file"]]}


def write_summary(output_dir, doc):
    path = output_dir / f"{doc['name']}_summary.json"
    path.write_text(json.dumps(doc, indent=2))
    return path
