"""The page of a dispersion campaign, report.html in its output directory: the campaign, its
footprint per flight with ellipses and CEP, histograms of the main results, the statistics of
summary.json and the verdicts on its requirements and precision."""

import csv
import math
import os

import numpy as np
from matplotlib.figure import Figure

from .. import files
from .._program import VERSION
from ..texts import plain
from ..mc import figures as footprints
from ..earth import geo
from ..mc import precision
from ..safety import casualty
from ..safety import probability as zone_probability
from . import html

FILE_NAME = "report.html"
HISTOGRAM_COLUMNS = 3


def _value(value):
    return "-" if value is None else f"{value:.6g}"


def header(summary):
    """The campaign's description and facts: cases, failures, seed, launch site, version and
    files."""
    site = summary["launch site"]
    counts = [("cases", summary["cases"]), ("succeeded", summary["succeeded"]),
              ("failed", summary["failed"]), ("seed", summary["seed"]),
              ("launch site", f"{site['lat[deg]']:.5f}, {site['lon[deg]']:.5f} deg"),
              ("version", f"quorvane {VERSION}")]
    files = [("campaign file", summary["campaign"]), ("base parameter file", summary["base"])]
    description = html.paragraph(summary["description"]) if summary["description"] else ""
    return "\n".join([description,
                      html.facts(counts, css={"failed": "failed"} if summary["failed"] else None,
                                 across=True),
                      html.facts(files, across=True)])


def dispersions_section(summary):
    rows = []
    for d in summary["dispersions"]:
        # A setting the distribution goes without (a normal's truncation) is null in the summary.
        settings = ", ".join(f"{key} {'none' if value is None else value}"
                             for key, value in d.items()
                             if key not in ("name", "path", "distribution"))
        rows.append([d["name"], d["distribution"], settings])
    return html.Section("Dispersions", html.table([["parameter", "distribution", ""]], rows,
                                                  css_class="text"))


def footprint_section(campaign, summary, points, figures):
    headers = [["flight", "impacts", "mean lat", "mean lon", "CEP", "3-sigma major",
                "3-sigma minor", "orientation"],
               ["", "", "[deg]", "[deg]", "[km]", "[km]", "[km]", "[deg]"]]
    rows = []
    for entry in summary["impacts"]:
        mean, ellipse = entry["mean point"], entry.get("ellipse 3-sigma")
        rows.append([entry["flight"], entry["impacts"],
                     "-" if mean is None else f"{mean['lat[deg]']:.5f}",
                     "-" if mean is None else f"{mean['lon[deg]']:.5f}",
                     _value(entry.get("cep[km]")),
                     "-" if ellipse is None else _value(ellipse["semi-major axis[km]"]),
                     "-" if ellipse is None else _value(ellipse["semi-minor axis[km]"]),
                     "-" if ellipse is None else f"{ellipse['orientation[deg]']:.2f}"])
    parts = [html.table(headers, rows)]
    if any(points.values()):
        parts.append(figures.figure(
            lambda: footprints.footprint_figure(campaign, summary, points),
            "Impact points of every flight around the launch site (triangle)"
            + (", with the zones' edges (red)" if campaign.zones else "") + ", then each "
            "flight's close-up about its mean point (+) with its 1-sigma (solid) and 3-sigma "
            "(dashed) ellipses and its CEP (dotted circle).", tight=False))
    else:
        parts.append(html.paragraph("No flight came down: no footprint.", "note"))
    return html.Section("Footprint", "\n".join(parts))


def main_results(summary, cases_path, points):
    """(label, values) of the histograms: the maxima, each flight's distance from its mean
    impact point and the orbit's perigee, apogee and inclination."""
    wanted = [("max altitude[m]", "max altitude [km]", 1e-3),
              ("max downrange[m]", "max downrange [km]", 1e-3),
              ("orbit perigee altitude[km]", "orbit perigee altitude [km]", 1.0),
              ("orbit apogee altitude[km]", "orbit apogee altitude [km]", 1.0),
              ("orbit inclination[deg]", "orbit inclination [deg]", 1.0)]
    columns = _read_columns(cases_path, [column for column, _, _ in wanted])
    results = [(label, columns[column] * scale) for column, label, scale in wanted
               if column in columns and columns[column].size]
    for entry in summary["impacts"]:
        if "ellipse 1-sigma" in entry and points.get(entry["flight"]):
            plane = geo.TangentPlane(entry["mean point"]["lat[deg]"],
                                     entry["mean point"]["lon[deg]"])
            distance = [math.hypot(*plane.east_north(lat, lon))
                        for lat, lon, _ in points[entry["flight"]]]
            results.append((f"{entry['flight']}: distance from the mean impact point [km]",
                            np.array(distance)))
    return results


def _read_columns(cases_path, names):
    """The columns of cases.csv among names, as arrays of the cases that have a value."""
    with files.open_file(cases_path, files.DATA_LIMIT, newline="") as file:
        reader = csv.reader(file)
        header = next(reader)
        index = {name: header.index(name) for name in names if name in header}
        values = {name: [] for name in index}
        for row in reader:
            for name, k in index.items():
                if row[k]:
                    values[name].append(float(row[k]))
    return {name: np.array(v) for name, v in values.items()}


def histograms(results):
    """A figure of one histogram per result, its mean marked."""
    rows = math.ceil(len(results) / HISTOGRAM_COLUMNS)
    width, height = 4.0 * HISTOGRAM_COLUMNS, 3.0 * rows
    figure = Figure(figsize=(width, height))
    # Margins in inches, set by hand: a layout engine measures every label in one more drawing.
    figure.subplots_adjust(left=0.7 / width, right=1 - 0.1 / width, bottom=0.75 / height,
                           top=1 - 0.15 / height, wspace=0.35, hspace=0.55)
    for k, (label, values) in enumerate(results):
        axes = figure.add_subplot(rows, HISTOGRAM_COLUMNS, k + 1)
        axes.hist(values, bins=min(40, max(5, int(math.sqrt(values.size)))), color="#4c72b0")
        axes.axvline(float(np.mean(values)), color="black", linestyle="--", linewidth=1.0,
                     label="mean")
        label = plain(label)
        axes.set_xlabel(label if len(label) < 40 else label.replace(": ", ":\n", 1),
                        fontsize="small")
        axes.set_ylabel("cases")
        axes.legend(loc="best", fontsize="x-small")
        axes.ticklabel_format(axis="x", useOffset=False)
        axes.grid(True, alpha=0.3)
    return figure


def results_section(summary, cases_path, points, figures):
    parts = []
    results = main_results(summary, cases_path, points)
    if results:
        parts.append(figures.figure(lambda: histograms(results), "Histograms of the main "
                                    "results over the cases; dashed: the mean.", tight=False))
    headers = [["result", "nominal", "mean", "sigma", "min", "max", "cases"]]
    rows = []

    def add(label, nominal, stats):
        sigma = stats.get("sigma", stats.get("circular sigma"))
        rows.append([label, _value(nominal), _value(stats.get("mean")), _value(sigma),
                     _value(stats.get("min")), _value(stats.get("max")), stats["count"]])

    for entry in summary["events"]:
        for name, nominal in entry["nominal"].items():
            add(f"{entry['flight']} {name}", nominal, entry[name])
    for name in ("max altitude[m]", "max downrange[m]"):
        add(name, None, summary[name])
    if "orbit" in summary:
        orbit = summary["orbit"]
        for name, stats in orbit["elements"].items():
            add(f"orbit of {orbit['flight']}: {name}", (orbit["nominal"] or {}).get(name), stats)
        parts.append(html.paragraph(
            f"{orbit['flight']}: an orbit in {orbit['cases with an orbit']} cases, its perigee "
            f"above the equatorial radius in {orbit['perigee above the equatorial radius']}."))
    parts.append(html.table(headers, rows))
    return html.Section("Results", "\n".join(parts))


def sensitivity_section(summary, figures):
    """The tornado charts of the campaign's sensitivity section and its sentences."""
    section = summary.get("sensitivity")
    if not section or not section.get("results"):
        return None
    from ..mc.tornado import sensitivity_figure
    sobol = "design" in section
    caption = ("Sobol indices of every result (first order dark, total light, 95 % bootstrap "
               "intervals)" if sobol else "Standardized regression coefficients of every "
               "result on the dispersed inputs (bars) and Spearman's rank correlation (dots)")
    parts = [figures.figure(lambda: sensitivity_figure(section), caption, tight=False)]
    parts += [html.paragraph(entry["summary"]) for entry in section["results"]
              if entry.get("summary")]
    return html.Section("Which input drives each result", "\n".join(parts))


def casualty_section(campaign, summary, points, figures):
    """E_c per flight and in total, and the population under the footprint."""
    section = summary.get("casualty expectation")
    if section is None:
        return None
    headers = [["flight", "casualty area", "sheltering", "E_c", "95 % interval",
                "E_c by counts", "95 % interval", "most from"],
               ["", "[m²]", "[-]", "", "", "", "", ""]]
    rows = []
    for entry in section["flights"] + [section["total"]]:
        area = entry.get("casualty_area_m2")
        rows.append([entry["flight"], "" if area is None else f"{area:.3g}",
                     f"{entry['sheltering_factor']:g}" if "sheltering_factor" in entry else "",
                     f"{entry['E_c']:.3g}", "{:.3g} to {:.3g}".format(*entry["interval 95 %"]),
                     f"{entry['E_c_counts']:.3g}",
                     "{:.3g} to {:.3g}".format(*entry["counts interval 95 %"]),
                     ", ".join(f"{s['place']} {100 * s['share']:.0f} %"
                               for s in entry.get("sources", [])[:3])])
    parts = [html.paragraph(f"Population: {section['population']}. Method: "
                            f"{section['method']}."), html.table(headers, rows)]
    parts += [html.paragraph(casualty.describe(e), "note")
              for e in section["flights"] + [section["total"]] if not e["normal fit agrees"]]
    from ..safety.figures import population_figure
    from ..safety.population import load
    fig = population_figure(load(*campaign.population), section, points)
    if fig is not None:
        parts.append(figures.figure(fig, "The population density under each flight that puts "
                                         "people at risk, its impact points (dots) and the "
                                         "places that carry most of its E_c (crosses)."))
    return html.Section("Casualty expectation", "\n".join(parts))


def verdicts_section(summary):
    parts = []
    for entry in summary.get("requirements", []):
        verdict = "shown" if entry["shown"] else "not shown"
        parts.append(f'<p><span class="{"ok" if entry["shown"] else "failed"}">'
                     f"{verdict}</span> "
                     f"{html.text(zone_probability.describe_requirement(entry))}</p>")
    for entry in summary.get("zones", []):
        parts.append(f"<p>{html.text(zone_probability.describe_probability(entry))}</p>")
    if "precision" in summary:
        section = summary["precision"]
        reached = section["reached"]
        parts.append(f'<p><span class="{"ok" if reached else "failed"}">precision '
                     f'{"reached" if reached else "not reached"}</span> '
                     f"{html.text(precision.describe(section, summary['cases']))}</p>")
    if not parts:
        return None
    return html.Section("Requirements, zones and precision", "\n".join(parts))


def campaign_page(campaign, summary, cases_path, points, extra=(), figures=None):
    """The campaign's page as HTML text: campaign (a loaded campaign file), summary (that of
    summary.json), cases_path (cases.csv), points (the impact points drawn, per flight, as
    results.read_impacts gives them).

    extra: more html.Section objects, put after the results and the sensitivities; their
    figures come from an html.Figures of a prefix of their own.

    figures: the html.Figures of the page's own, "f" (html.ForkedFigures("f") draws them side
    by side).
    """
    figures = figures or html.Figures("f")
    sections = [s for s in (verdicts_section(summary),
                            footprint_section(campaign, summary, points, figures),
                            casualty_section(campaign, summary, points, figures),
                            results_section(summary, cases_path, points, figures),
                            sensitivity_section(summary, figures)) if s]
    sections += list(extra)
    sections.append(dispersions_section(summary))
    title = f"{campaign.run_name}: dispersion campaign of {summary['cases']} cases"
    return figures.complete(html.document(title, header(summary), sections))


def write_campaign_page(output_dir, campaign, summary, cases_path, points, extra=(),
                        figures=None):
    """Writes OUTPUT_DIR/report.html; returns its path. An OSError names the file."""
    path = os.path.join(output_dir, FILE_NAME)
    files.write_text(path, campaign_page(campaign, summary, cases_path, points, extra, figures))
    return path
