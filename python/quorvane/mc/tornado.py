"""The sensitivity picture of a campaign (sensitivity.png): one row of tornado charts per flight
(and one for the orbit), one chart per result, its inputs from the largest effect down. Drawn in
the process of footprint.Painter, after the footprint.
"""

import numpy as np

from .sensitivities import short_names

PANEL_WIDTH = 4.2  # [in]
ROW_PER_INPUT = 0.24  # [in]


def _rows(section):
    """The results grouped by flight, in the order of the summary."""
    rows = {}
    for entry in section["results"]:
        rows.setdefault(entry["group"], []).append(entry)
    return list(rows.items())


def sensitivity_png(path, section):
    """Writes the tornado charts of a summary's "sensitivity" section."""
    # Here, not above: the coordinator names this function without loading matplotlib.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    rows = _rows(section)
    inputs = len(section["results"][0]["inputs"]) if section["results"] else 0
    columns = max([len(entries) for _, entries in rows] + [1])
    panel_height = 1.3 + ROW_PER_INPUT * inputs
    figure = Figure(figsize=(PANEL_WIDTH * columns, panel_height * max(len(rows), 1) + 0.4),
                    layout="constrained")
    FigureCanvasAgg(figure)
    sobol = "design" in section
    figure.suptitle("Sobol indices: first order (dark) and total (light), 95 % intervals"
                    if sobol else "Standardized regression coefficients (bars) and Spearman's "
                    "rank correlation (dots)", fontsize="medium")
    grid = figure.add_gridspec(max(len(rows), 1), columns)
    for r, (_, entries) in enumerate(rows):
        for c, entry in enumerate(entries):
            _panel(figure.add_subplot(grid[r, c]), entry, sobol)
    figure.savefig(path, dpi=100, pil_kwargs={"compress_level": 1})


def _panel(axes, entry, sobol):
    labels = short_names([item["input"] for item in entry["inputs"]])
    title = entry["result"]
    if "note" in entry or (sobol and "sobol note" in entry):
        axes.set_title(title, fontsize="small")
        axes.text(0.5, 0.5, entry.get("note") or entry["sobol note"], ha="center",
                  va="center", wrap=True, fontsize="small", transform=axes.transAxes)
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
        axes.set_xlim(min(0.0, axes.get_xlim()[0]), max(1.0, axes.get_xlim()[1]))
        axes.set_xlabel("share of the variance")
        axes.set_title(title, fontsize="small")
    else:
        src = np.array([items[i]["src"] or 0.0 for i in order])
        axes.barh(y, src, height=0.6, color=np.where(src >= 0.0, "#08519c", "#cb181d"))
        axes.plot([items[i]["spearman"] or 0.0 for i in order], y, "o", color="black",
                  markersize=3)
        axes.axvline(0.0, color="black", linewidth=0.6)
        axes.set_xlim(-1.05, 1.05)
        axes.set_xlabel("coefficient")
        axes.set_title(f"{title}\nR\u00b2 {entry['r2']:.2f}, on ranks {entry['rank r2']:.2f}",
                       fontsize="small")
    axes.set_yticks(y, names, fontsize="x-small")
    axes.tick_params(axis="x", labelsize="x-small")
    axes.grid(True, axis="x", alpha=0.3)
