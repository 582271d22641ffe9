"""The footprint picture of a campaign (footprint.png): an overview of every flight's impact points
around the launch site with the campaign's zones, and one close-up per flight with its 1-sigma
and 3-sigma ellipses, its mean point and its CEP. Imported in the process of footprint.Painter
alone: matplotlib takes longer to load than a small campaign takes to fly.
"""

import io
import math

import numpy as np
# The figure and its renderer alone: pyplot's machinery for windows takes longer to load.
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .. import files
from ..texts import plain
from ..earth import geo
from .shapes import colours, ellipse_outline
from ..safety.figures import ZONE_COLOUR


def _margins(width, height, top, wspace, hspace=0.0):
    """Grid margins of a figure of width x height [in] with 0.9 in left for the axis labels,
    0.6 in below, `top` [in] above for the titles; the spaces between panels as fractions of a
    panel's size."""
    return dict(left=0.9 / width, right=1.0 - 0.15 / width, bottom=0.6 / height,
                top=1.0 - top / height, wspace=wspace, hspace=hspace)


def _flights_with_spread(summary):
    return [e for e in summary["impacts"] if "ellipse 1-sigma" in e]


def _figure(width, height):
    figure = Figure(figsize=(width, height))
    FigureCanvasAgg(figure)
    return figure


def _draw_zones(axes, zones, east_north, labelled):
    """Each zone's edge, its points drawn at east_north(lat, lon) [km]; in the legend by the
    zone's name when labelled."""
    for zone in zones:
        for k, (lon, lat) in enumerate(zone.outline()):
            xy = np.array([east_north(a, b) for a, b in zip(lat, lon)], dtype=float)
            axes.plot(xy[:, 0], xy[:, 1], color=ZONE_COLOUR, linewidth=1.2,
                      label=f"zone {zone.name}" if labelled and not k else None)


def _near_side(plane):
    """The tangent plane's east_north, NaN for a point more than 1000 km below it: on the far
    side of the Earth, which the plane would show on top of the near one."""
    def east_north(lat, lon):
        far = plane.height_km(lat, lon) < -1000.0
        return (math.nan, math.nan) if far else plane.east_north(lat, lon)
    return east_north


def warm_up():
    """Draws a small throwaway figure of the same elements, so that the fonts and the renderer
    are loaded before the campaign's picture is due."""
    figure = _figure(2.0, 2.0)
    axes = figure.add_subplot()
    axes.scatter(np.zeros(2), np.ones(2), s=4, alpha=0.5, linewidths=0, label="a")
    axes.plot([0.0, 1.0], [1.0, 0.0], "--", linewidth=1.0)
    axes.set_title("title\nline", fontsize="medium")
    axes.set_xlabel("east [km]")
    axes.legend(loc="best", fontsize="small")
    figure.savefig(io.BytesIO(), format="png", dpi=20, pil_kwargs={"compress_level": 1})


def footprint_png(path, campaign, summary, points):
    """Writes the footprint picture."""
    # The fastest compression: the file is some 10% larger, and written in a fifth of the time.
    files.save_figure(footprint_figure(campaign, summary, points), path, dpi=110,
                      pil_kwargs={"compress_level": 1})


def footprint_figure(campaign, summary, points):
    """The footprint picture as a matplotlib Figure: the overview and the close-ups."""
    palette = colours(campaign.flights)
    spread = _flights_with_spread(summary)
    # Margins set by hand, in inches: a layout engine that measures every label costs more
    # than the drawing.
    if len(spread) <= 1:  # the overview and the one close-up side by side
        figure = _figure(10.0, 4.6)
        grid = figure.add_gridspec(1, 2, **_margins(10.0, 4.6, top=0.55, wspace=0.28))
        overview = figure.add_subplot(grid[0, 0])
        panel_slots = [grid[0, 1]]
    else:  # the overview above, the close-ups in rows of up to four below
        columns = min(len(spread), 4)
        panel_rows = math.ceil(len(spread) / columns)
        width, height = 4.6 * columns, 4.4 * (1 + panel_rows)
        figure = _figure(width, height)
        grid = figure.add_gridspec(1 + panel_rows, columns,
                                   **_margins(width, height, top=0.35, wspace=0.3, hspace=0.32))
        overview = figure.add_subplot(grid[0, :])
        panel_slots = [grid[1 + i // columns, i % columns] for i in range(len(spread))]
    launch = geo.AzimuthalEquidistant(*campaign.launch_site)

    overview.plot(0.0, 0.0, marker="^", color="black", markersize=9, linestyle="none",
                  label="launch site")
    for entry in summary["impacts"]:
        label = entry["flight"]
        if not points.get(label):
            continue
        # As arrays: matplotlib checks a list of points one by one.
        xy = np.array([launch.east_north(lat, lon) for lat, lon, _ in points[label]])
        overview.scatter(xy[:, 0], xy[:, 1], s=4, alpha=0.5,
                         color=palette[label], label=plain(f"{label} ({entry['impacts']})"),
                         linewidths=0)
        if entry in spread:
            plane = geo.TangentPlane(entry["mean point"]["lat[deg]"],
                                     entry["mean point"]["lon[deg]"])
            for k, style in ((1, "-"), (3, "--")):
                outline = [launch.east_north(*plane.lat_lon(e, n))
                           for e, n in ellipse_outline(entry, k)]
                overview.plot([p[0] for p in outline], [p[1] for p in outline], style,
                              color=palette[label], linewidth=1.0)
    _draw_zones(overview, campaign.zones, launch.east_north, labelled=True)
    for entry in summary["impacts"]:
        if not entry["impacts"]:  # flew on to its end time: in orbit or still aloft
            overview.plot([], [], linestyle="none", label=plain(f"{entry['flight']}: no impact"))
    overview.set_aspect("equal", adjustable="datalim")
    overview.set_xlabel("east of the launch site [km] (distance and direction true from it)")
    overview.set_ylabel("north of the launch site [km]")
    overview.set_title(f"Impact footprint, {summary['cases']} cases "
                       f"({summary['failed']} failed)")
    overview.grid(True, alpha=0.3)
    overview.legend(loc="best", fontsize="small")

    for i, entry in enumerate(spread):
        axes = figure.add_subplot(panel_slots[i])
        label = entry["flight"]
        plane = geo.TangentPlane(entry["mean point"]["lat[deg]"], entry["mean point"]["lon[deg]"])
        xy = np.array([plane.east_north(lat, lon) for lat, lon, _ in points[label]])
        axes.scatter(xy[:, 0], xy[:, 1], s=5, alpha=0.5,
                     color=palette[label], linewidths=0)
        for k, style in ((1, "-"), (3, "--")):
            outline = ellipse_outline(entry, k)
            axes.plot([p[0] for p in outline], [p[1] for p in outline], style, color="black",
                      linewidth=1.0, label=f"{k}-sigma")
        cep = entry["cep[km]"]
        circle = [(cep * math.cos(t / 60 * math.pi), cep * math.sin(t / 60 * math.pi))
                  for t in range(121)]
        axes.plot([p[0] for p in circle], [p[1] for p in circle], ":", color="grey",
                  linewidth=1.0, label="CEP")
        axes.plot(0.0, 0.0, marker="+", color="black", markersize=10, linestyle="none")
        # The close-up of the impacts, whatever part of a zone it shows.
        limits = axes.get_xlim(), axes.get_ylim()
        _draw_zones(axes, campaign.zones, _near_side(plane), labelled=False)
        axes.set_xlim(limits[0])
        axes.set_ylim(limits[1])
        axes.set_aspect("equal", adjustable="datalim")
        axes.set_title(plain(label) + f"\nmean {entry['mean point']['lat[deg]']:.4f}, "
                       f"{entry['mean point']['lon[deg]']:.4f} deg, CEP {cep:.3g} km",
                       fontsize="medium")
        axes.set_xlabel("east of the mean point [km]")
        axes.set_ylabel("north [km]")
        axes.grid(True, alpha=0.3)
        axes.legend(loc="best", fontsize="small")
    return figure
