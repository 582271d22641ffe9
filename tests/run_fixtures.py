"""Hand-made files of simulator runs for the Python tests: trajectory files written as the
simulator writes them, and run summary files in the simulator's format."""

import json

import quorvane

COLUMNS = quorvane.COLUMNS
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
