"""The sensitivity picture of a campaign (sensitivity.png): the tornado charts of each flight
(and of the orbit) in rows of at most COLUMNS, one chart per result, its inputs from the largest
effect down. Drawn in the process of footprint.Painter, after the footprint.
"""

import textwrap

import numpy as np

from .. import files
from ..texts import plain
from .sensitivities import short_names

# Two charts side by side: the picture is some 9 in wide, so that on a page (some 900 px) and
# in the file (900 px at 100 dpi) its smallest text is 8 px high or more.
COLUMNS = 2
PANEL_WIDTH = 2.4  # [in] of the bars, beside LABEL_WIDTH for the inputs' names
LABEL_WIDTH = 1.9  # [in]
ROW_PER_INPUT = 0.22  # [in]
TOP, BOTTOM = 0.65, 0.6  # [in] above a panel for its title, below it for the axis


def _rows(section):
    """The results grouped by flight, in the order of the summary, each group in rows of at
    most COLUMNS."""
    groups = {}
    for entry in section["results"]:
        groups.setdefault(entry["group"], []).append(entry)
    return [entries[k:k + COLUMNS] for entries in groups.values()
            for k in range(0, len(entries), COLUMNS)]


def sensitivity_png(path, section):
    """Writes the tornado charts of a summary's "sensitivity" section."""
    # The fastest compression, as for the footprint.
    files.save_figure(sensitivity_figure(section), path, dpi=100,
                      pil_kwargs={"compress_level": 1})


def sensitivity_figure(section):
    """The tornado charts of a summary's "sensitivity" section, as a matplotlib Figure."""
    # Here, not above: the coordinator names this module without loading matplotlib.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    rows = _rows(section) or [[]]
    inputs = len(section["results"][0]["inputs"]) if section["results"] else 0
    # Always COLUMNS wide, so that every picture shows its text at one size on a page.
    columns = COLUMNS
    bars = ROW_PER_INPUT * max(inputs, 3)
    width = (LABEL_WIDTH + PANEL_WIDTH + 0.2) * columns
    height = (TOP + bars + BOTTOM) * len(rows) + 0.3
    figure = Figure(figsize=(width, height))
    FigureCanvasAgg(figure)
    sobol = "design" in section
    figure.suptitle("Sobol indices: first order (dark) and total (light), 95 % intervals"
                    if sobol else "Standardized regression coefficients (bars) and Spearman's "
                    "rank correlation (dots)", fontsize="medium", y=1.0 - 0.08 / height,
                    va="top")
    # Margins set by hand, in inches: a layout engine that measures every label costs more
    # than the drawing.
    for r, entries in enumerate(rows):
        for c, entry in enumerate(entries):
            left = c * (LABEL_WIDTH + PANEL_WIDTH + 0.2) + LABEL_WIDTH
            bottom = height - 0.3 - (r + 1) * (TOP + bars + BOTTOM) + BOTTOM
            _panel(figure.add_axes((left / width, bottom / height, PANEL_WIDTH / width,
                                    bars / height)), entry, sobol)
    return figure


def _panel(axes, entry, sobol):
    labels = [plain(name) for name in short_names([item["input"] for item in entry["inputs"]])]
    title = plain(entry["result"])
    if "note" in entry or (sobol and "sobol note" in entry):
        axes.set_title(title, fontsize="medium")
        axes.text(0.5, 0.5, textwrap.fill(plain(entry.get("note") or entry["sobol note"]), 40),
                  ha="center", va="center", fontsize="small", transform=axes.transAxes)
        axes.set_axis_off()
        return
    items = entry["inputs"]
    if sobol:
        size = [item["total"] for item in items]
    else:
        size = [abs(item["src"] or 0.0) + abs(item["spearman"] or 0.0) for item in items]
    order = sorted(range(len(items)), key=lambda i: size[i])  # the largest at the top
    y = np.arange(len(order))
    names = [labels[i] for i in order]
    if sobol:
        for key, colour, height in (("total", "#9ecae1", 0.8), ("first order", "#08519c", 0.4)):
            values = np.array([items[i][key] for i in order])
            bounds = np.array([items[i][f"{key} interval"] for i in order])
            errors = np.abs(np.vstack([values - bounds[:, 0], bounds[:, 1] - values]))
            axes.barh(y, values, height=height, color=colour, xerr=errors,
                      error_kw={"elinewidth": 0.8, "capsize": 2}, label=key)
        axes.set_xlim(-0.05, max(1.05, float(np.max([items[i]["total interval"][1]
                                                      for i in order])) + 0.05))
        axes.set_xticks((0.0, 0.25, 0.5, 0.75, 1.0), ("0", "", "0.5", "", "1"))
        axes.set_xlabel("share of the variance", fontsize="small")
        axes.set_title(title, fontsize="medium")
    else:
        src = np.array([items[i]["src"] or 0.0 for i in order])
        axes.barh(y, src, height=0.6, color=np.where(src >= 0.0, "#08519c", "#cb181d"))
        axes.plot([items[i]["spearman"] or 0.0 for i in order], y, "o", color="black",
                  markersize=3)
        axes.axvline(0.0, color="black", linewidth=0.6)
        axes.set_xlim(-1.05, 1.05)
        axes.set_xticks((-1.0, -0.5, 0.0, 0.5, 1.0), ("\u22121", "", "0", "", "1"))
        axes.set_xlabel("coefficient", fontsize="small")
        axes.set_title(f"{title}\nR\u00b2 {entry['r2']:.2f}, on ranks {entry['rank r2']:.2f}",
                       fontsize="medium")
    # The names as plain text: tick objects cost more than the rest of the panel.
    axes.set_yticks(())
    axes.set_ylim(-0.6, len(order) - 0.4)
    for position, name in zip(y, names):
        axes.text(-0.02, position, name, transform=axes.get_yaxis_transform(), ha="right",
                  va="center", fontsize="small")
    axes.tick_params(axis="x", labelsize="small")
    axes.grid(True, axis="x", alpha=0.3)
