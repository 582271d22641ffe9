"""The page of one run, report.html: what happened on each flight and what the flight looked
like, from the run's summary and trajectory files. The tables are those of quorvane-report, the
figures those of quorvane-plot, drawn for a page."""

import pathlib

from .. import files, plot
from .. import report as reports
from .. import run as runs
from .. import summary as summaries
from ..safety import trace as safety_trace
from ..trajectory import RunError
from . import html

FILE_NAME = "report.html"


def header(summary):
    """The run's facts: vehicle, parameter file, version, status with its error, processing
    time and the maxima."""
    processing = summary["processing_time_ms"]
    ok = summary["status"] == "ok"
    pairs = [("vehicle", summary["name"]), ("parameter file", summary["parameter_file"]),
             ("version", f"quorvane {summary['version']}"),
             ("status", "ok" if ok else f"ERROR: {summary['error']}"),
             ("processing time", "-" if processing is None else f"{processing:.0f} ms"),
             ("max altitude", f"{reports.number(summary['max_altitude_m'], 3, 1e-3)} km"),
             ("max downrange", f"{reports.number(summary['max_downrange_m'], 3, 1e-3)} km")]
    return html.facts(pairs, css={"status": "ok" if ok else "failed"}, across=True)


def ends(summary):
    """One row per flight: how and where it ended (its impact, or its orbit)."""
    where = reports.COLUMNS[:5]  # time, altitude, latitude, longitude, downrange
    top = [[name] + row for name, row in zip(("flight", ""), reports.headers("end", where))]
    rows = []
    for flight in summary["flights"]:
        end = flight["end"]
        orbit = summaries.orbit(flight)
        rows.append([flight["name"], reports.END_LABELS[end["kind"]]] + [
            reports.number(end[field], decimals, scale)
            for _, _, field, scale, decimals in where] + [
            f"orbit {summaries.orbit_size(orbit)}" if orbit else reports.detail(end)])
    return html.table(top, rows)


def events_section(summary):
    """Every flight's table of quorvane-report, with its orbit where it ended on one."""
    headers = reports.headers("event")
    parts = []
    for flight in summary["flights"]:
        file = flight["trajectory_file"] or "no trajectory file"
        rows = f"{file}, {flight['rows']} rows"
        parts.append(f"<h3>{html.text(flight['name'])}</h3>\n{html.paragraph(rows, 'note')}\n"
                     f"{html.table(headers, reports.flight_rows(flight))}")
        orbit = summaries.orbit(flight)
        if orbit is not None:
            parts.append(html.paragraph(f"orbit {summaries.orbit_size(orbit)}:"))
            parts.append(html.facts(
                [(label, f"{reports.number(orbit[field], decimals)} {unit}".rstrip())
                 for label, field, unit, decimals in reports.ORBIT_ELEMENTS]))
        elif flight["end"]["kind"] == "airborne":
            parts.append(html.paragraph("no orbit: its perigee lies below the ground"))
    if summary["flights"]:
        parts += [html.paragraph(line, "note") for line in reports.LEGEND]
    return html.Section("Events of every flight", "\n".join(parts))


def time_figure(flights):
    """The quantities of the ascent against time, every flight on one time axis."""
    g = runs.STANDARD_GRAVITY
    return plot.time_panels(flights, "against time", [
        ("altitude [km]", lambda f: f["altitude(m)"] / 1000),
        ("inertial velocity [m/s]", lambda f: f["inertial velocity(m/s)"]),
        ("dynamic pressure [kPa]", lambda f: f["dynamic pressure(Pa)"] / 1000),
        ("axial acceleration [g]", lambda f: f["acc_Body_X(m/s)"] / g),
        ("mass [kg]", lambda f: f["mass(kg)"]),
        plot.Panel("thrust [kN]", lambda f: f["thrust(N)"] / 1000, log_when_spread=True),
    ], panel_height=1.9)


def figures_section(flights, figures, traces=None):
    parts = [
        figures.figure(plot.profile(flights),
                       "Altitude against downrange over the ascent: to the end of powered "
                       "flight, and the whole flight of stage 1; a flight that goes around the "
                       "Earth up to its farthest point. Crosses: impact points."),
        figures.figure(time_figure(flights),
                       "Altitude, inertial velocity, dynamic pressure, axial acceleration "
                       "(gravity excluded), mass and thrust of every flight against time; "
                       "thrust on a log scale where the stages' thrusts differ by orders of "
                       "magnitude (an engine off is left out)."),
        figures.figure(plot.ground_track(flights, traces=traces),
                       "Ground track (solid; dumping products dashed) and the simple "
                       "instantaneous impact point (dotted) of every flight; each track is drawn "
                       "narrower than the one before, so that stage 1 shows under the others. "
                       "Dash-dotted: the vacuum impact point of each powered flight, diamonds "
                       "where it crosses the coast. Star: launch site; crosses: impact "
                       "points."),
    ]
    if any(plot.openings(f) for f in flights):
        parts.append(figures.figure(plot.descent(flights),
                                    "Altitude and descent rate (log scale) of every flight "
                                    "that opens parachutes, from its first trigger on; dotted: "
                                    "the openings, named after their parachutes."))
    return html.Section("Figures", "\n".join(parts))


def run_page(run_dir, name=None, extra=()):
    """The page of the run in RUN_DIR (its working or output directory) as HTML text.

    extra: more html.Section objects, put after the run's figures and before the tables of
    events (an instantaneous impact point trace with its zones, say); their figures come from an
    html.Figures of a prefix of their own.
    """
    path = reports.find_summary(run_dir, name)
    summary = summaries.load(path)
    sections = []
    if any(f["trajectory_file"] and f["rows"] for f in summary["flights"]):
        run = runs.read_run(run_dir, summaries.run_name(path))
        sections.append(figures_section(run.flights, html.Figures("f"),
                                        safety_trace.drawn_traces(run)))
    else:
        sections.append(html.Section("Figures", html.paragraph(
            "The run wrote no trajectory rows: nothing to draw.", "note")))
    sections += list(extra)
    sections.append(events_section(summary))
    return html.document(f"{summary['name']}: quorvane run",
                         header(summary) + "\n" + ends(summary), sections)


def write_run_page(run_dir, name=None, extra=()):
    """Writes RUN_DIR/report.html; returns its path."""
    page = run_page(run_dir, name, extra)
    path = pathlib.Path(run_dir) / FILE_NAME
    write(path, page)
    return path


def write(path, page):
    try:
        files.write_text(path, page)
    except OSError as error:
        raise RunError(f"{path}: cannot write: {error.strerror}") from None
