"""The report of a quorvane run: the run at a glance, from its summary file.

One table per flight: its start, its events in time order (burn start and burnout, separation,
jettison, apogee, maximum dynamic pressure and acceleration, the parachutes' triggers and
openings with the descent rate under each canopy) and its end (the impact, or the
state at its end time and the orbit it is on).
"""

from . import summary as summaries
from .trajectory import RunError
from .texts import printable

EVENT_LABELS = {"max dynamic pressure": "max Q", "max acceleration": "max accel",
                "ascent max dynamic pressure": "ascent max Q",
                "ascent max acceleration": "ascent max accel"}
END_LABELS = {"impact": "impact", "airborne": "end, airborne", "error": "end, error"}

# (name, unit, state field, scale, decimals) of the table's columns after the event's name.
COLUMNS = (
    ("t", "s", "time_s", 1.0, 3),
    ("alt", "km", "altitude_m", 1e-3, 3),
    ("lat", "deg", "latitude_deg", 1.0, 5),
    ("lon", "deg", "longitude_deg", 1.0, 5),
    ("range", "km", "downrange_m", 1e-3, 3),
    ("v", "m/s", "speed_inertial_m_s", 1.0, 1),
    ("v rel", "m/s", "speed_ground_m_s", 1.0, 1),
    ("mass", "kg", "mass_kg", 1.0, 1),
)


def headers(first, columns=COLUMNS):
    """The two header rows of a table: the first column's name, then each column's name above
    its unit, then the detail column."""
    return [[first] + [name for name, *_ in columns] + [""],
            [""] + [f"[{unit}]" for _, unit, *_ in columns] + [""]]


LEGEND = ("alt: altitude; range: downrange from the launch point; max Q: maximum dynamic pressure",
          "ascent: up to the first apogee or the last burnout, whichever is later",
          "v: inertial speed; v rel: speed relative to the ground; orbit: perigee x apogee "
          "altitude")

# (label, field, unit, decimals) of the orbit's elements after its perigee and apogee.
ORBIT_ELEMENTS = (
    ("a", "semi_major_axis_km", "km", 3),
    ("e", "eccentricity", "", 6),
    ("i", "inclination_deg", "deg", 4),
    ("RAAN", "raan_deg", "deg", 4),
    ("argument of perigee", "argument_of_perigee_deg", "deg", 4),
    ("true anomaly", "true_anomaly_deg", "deg", 4),
)


def number(value, decimals, scale=1.0):
    if value is None:
        return "-"
    text = f"{value * scale:.{decimals}f}"
    return text.lstrip("-") if float(text) == 0 else text  # no "-0.000" for a rounded zero


def descent(record):
    """The descent rate an opening or an end gives, as text ("" without one)."""
    rate = record.get("descent_rate_m_s")
    return "" if rate is None else f"descent {number(rate, 1)} m/s"


def detail(record):
    """What an event or end adds to its state, with units."""
    if "parachute" in record:
        return ", ".join(filter(None, (printable(record["parachute"]), descent(record))))
    if "dynamic_pressure_Pa" in record:
        return (f"q {number(record['dynamic_pressure_Pa'], 2, 1e-3)} kPa, Mach "
                f"{number(record['mach'], 2)}")
    if "acceleration_g" in record:
        return f"{number(record['acceleration_g'], 2)} g"
    if "flight_path_angle_deg" in record:
        return ", ".join(filter(None, (
            f"path angle {number(record['flight_path_angle_deg'], 2)} deg", descent(record))))
    return ""


def flight_rows(flight):
    """The table cells of a flight: its start, its events and its end, one row each."""
    rows = [("start", flight["start"])]
    rows += [(EVENT_LABELS.get(e["event"], e["event"]), e) for e in flight["events"]]
    end = flight["end"]
    rows.append((END_LABELS[end["kind"]], end))
    return [[label] + [number(record[field], decimals, scale)
                       for _, _, field, scale, decimals in COLUMNS] + [detail(record)]
            for label, record in rows]


def table_lines(cells, widths):
    def line(row):
        text = row[0].ljust(widths[0]) + "".join(
            "  " + cell.rjust(width) for cell, width in zip(row[1:-1], widths[1:-1]))
        return ("  " + text + ("  " + row[-1] if row[-1] else "")).rstrip()
    return [line(row) for row in cells]


def orbit_lines(flight):
    if flight["end"]["kind"] != "airborne":
        return []
    orbit = summaries.orbit(flight)
    if orbit is None:
        return ["  no orbit: its perigee lies below the ground"]
    elements = [f"{label} {number(orbit[field], decimals)}{' ' + unit if unit else ''}"
                for label, field, unit, decimals in ORBIT_ELEMENTS]
    return [f"  orbit {summaries.orbit_size(orbit)}: " + ", ".join(elements[:4]) + ",",
            "    " + ", ".join(elements[4:])]


def report(summary):
    """The report's lines for a checked summary: the run, then one table per flight, all
    tables with the same columns."""
    status = "ok" if summary["status"] == "ok" else f"ERROR: {summary['error']}"
    processing = summary["processing_time_ms"]
    lines = [f"{summary['name']}: {summary['parameter_file']}, quorvane {summary['version']}, "
             f"{status}" + ("" if processing is None else f", {processing:.0f} ms"),
             f"max altitude {number(summary['max_altitude_m'], 0)} m, max downrange "
             f"{number(summary['max_downrange_m'], 0)} m"]
    top = headers("event")
    tables = [flight_rows(flight) for flight in summary["flights"]]
    every_row = top + [row for cells in tables for row in cells]
    widths = [max(len(row[c]) for row in every_row) for c in range(len(top[0]))]
    for flight, cells in zip(summary["flights"], tables):
        file = flight["trajectory_file"] or "no trajectory file"
        lines += ["", f"{flight['name']}: {file}, {flight['rows']} rows"]
        lines += table_lines(top + cells, widths) + orbit_lines(flight)
    if summary["flights"]:
        lines += [""] + list(LEGEND)
    return lines


def find_summary(run_dir, name=None):
    """The path of the run's summary file; a RunError when there is none."""
    path = summaries.find(run_dir, name)
    if path is None:
        wanted = f"{name}{summaries.SUFFIX}" if name else f"NAME{summaries.SUFFIX}"
        raise RunError(f"{run_dir}: no run summary ({wanted}) in it or in its output "
                       f"directory")
    return path
