"""The footprint picture (PNG) and the map file (KML) of a campaign.

Both show the impact points of every flight with its 1-sigma and 3-sigma ellipses and its mean
point; the picture has an overview around the launch site and one close-up per flight. At most
MAX_POINTS points per flight are drawn, taken at an even stride over the cases.
"""

import math

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

from ..kml import Document, kml_colour  # noqa: E402
from ..run import DUMP_COLOURS, STAGE_COLOURS  # noqa: E402
from . import geo  # noqa: E402

MAX_POINTS = 5000


def colours(flights):
    """One colour per flight, as the plot and map tools colour trajectories."""
    result, stages, dumps = {}, 0, 0
    for flight in flights:
        if flight.dump:
            result[flight.label] = DUMP_COLOURS[dumps % len(DUMP_COLOURS)]
            dumps += 1
        else:
            result[flight.label] = STAGE_COLOURS[stages % len(STAGE_COLOURS)]
            stages += 1
    return result


def ellipse_outline(entry, k, steps=120):
    """The k-sigma ellipse of a flight's summary entry as east-north offsets [km] from its mean
    point."""
    shape = entry[f"ellipse {k}-sigma"]
    a, b = shape["semi-major axis[km]"], shape["semi-minor axis[km]"]
    azimuth = math.radians(shape["orientation[deg]"])
    major = (math.sin(azimuth), math.cos(azimuth))  # (east, north) of the major axis
    minor = (math.cos(azimuth), -math.sin(azimuth))
    points = []
    for i in range(steps + 1):
        t = 2.0 * math.pi * i / steps
        u, v = a * math.cos(t), b * math.sin(t)
        points.append((u * major[0] + v * minor[0], u * major[1] + v * minor[1]))
    return points


def _flights_with_spread(summary):
    return [e for e in summary["impacts"] if "ellipse 1-sigma" in e]


def footprint_png(path, campaign, summary, points):
    """Writes the footprint picture."""
    palette = colours(campaign.flights)
    spread = _flights_with_spread(summary)
    if len(spread) <= 1:  # the overview and the one close-up side by side
        figure = plt.figure(figsize=(10.0, 4.6), constrained_layout=True)
        grid = figure.add_gridspec(1, 2)
        overview = figure.add_subplot(grid[0, 0])
        panel_slots = [grid[0, 1]]
    else:  # the overview above, the close-ups in rows of up to four below
        columns = min(len(spread), 4)
        panel_rows = math.ceil(len(spread) / columns)
        figure = plt.figure(figsize=(4.6 * columns, 4.4 * (1 + panel_rows)),
                            constrained_layout=True)
        grid = figure.add_gridspec(1 + panel_rows, columns)
        overview = figure.add_subplot(grid[0, :])
        panel_slots = [grid[1 + i // columns, i % columns] for i in range(len(spread))]
    launch = geo.AzimuthalEquidistant(*campaign.launch_site)

    overview.plot(0.0, 0.0, marker="^", color="black", markersize=9, linestyle="none",
                  label="launch site")
    for entry in summary["impacts"]:
        label = entry["flight"]
        if not points.get(label):
            continue
        xy = [launch.east_north(lat, lon) for lat, lon, _ in points[label]]
        overview.scatter([p[0] for p in xy], [p[1] for p in xy], s=4, alpha=0.5,
                         color=palette[label], label=f"{label} ({entry['impacts']})",
                         linewidths=0)
        if entry in spread:
            plane = geo.TangentPlane(entry["mean point"]["lat[deg]"],
                                     entry["mean point"]["lon[deg]"])
            for k, style in ((1, "-"), (3, "--")):
                outline = [launch.east_north(*plane.lat_lon(e, n))
                           for e, n in ellipse_outline(entry, k)]
                overview.plot([p[0] for p in outline], [p[1] for p in outline], style,
                              color=palette[label], linewidth=1.0)
    for entry in summary["impacts"]:
        if not entry["impacts"]:  # flew on to its end time: in orbit or still aloft
            overview.plot([], [], linestyle="none", label=f"{entry['flight']}: no impact")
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
        xy = [plane.east_north(lat, lon) for lat, lon, _ in points[label]]
        axes.scatter([p[0] for p in xy], [p[1] for p in xy], s=5, alpha=0.5,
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
        axes.set_aspect("equal", adjustable="datalim")
        axes.set_title(f"{label}\nmean {entry['mean point']['lat[deg]']:.4f}, "
                       f"{entry['mean point']['lon[deg]']:.4f} deg, CEP {cep:.3g} km",
                       fontsize="medium")
        axes.set_xlabel("east of the mean point [km]")
        axes.set_ylabel("north [km]")
        axes.grid(True, alpha=0.3)
        axes.legend(loc="best", fontsize="x-small")
    figure.savefig(path, dpi=110)
    plt.close(figure)


def impacts_kml(path, campaign, summary, points):
    """Writes the map file: launch site, impact points, mean points and ellipses."""
    palette = colours(campaign.flights)
    kml = Document(f"{campaign.run_name} dispersion campaign",
                   f"{summary['cases']} cases, seed {summary['seed']}, {summary['failed']} failed")
    for k, entry in enumerate(summary["impacts"]):
        colour = kml_colour(palette[entry["flight"]])
        kml.style(f"flight{k}", icon_colour=colour, icon_scale="0.4",
                  icon_href="http://maps.google.com/mapfiles/kml/shapes/shaded_dot.png",
                  label_scale="0", line_colour=colour, line_width="2")
    kml.style("launch", icon_scale="1.0")
    kml.point(None, "launch site", "launch", *campaign.launch_site)

    for k, entry in enumerate(summary["impacts"]):
        folder = kml.folder(f"{entry['flight']} ({entry['impacts']} impacts)")
        if entry["mean point"] is not None:
            mean = entry["mean point"]
            description = (f"CEP {entry['cep[km]']:.4g} km" if "cep[km]" in entry else None)
            kml.point(folder, f"{entry['flight']} mean impact point", f"flight{k}",
                      mean["lat[deg]"], mean["lon[deg]"], description=description)
        if "ellipse 1-sigma" in entry:
            plane = geo.TangentPlane(entry["mean point"]["lat[deg]"],
                                     entry["mean point"]["lon[deg]"])
            for sigma in (1, 3):
                kml.line(folder, f"{entry['flight']} {sigma}-sigma ellipse", f"flight{k}",
                         [plane.lat_lon(e, n) for e, n in ellipse_outline(entry, sigma)])
        cases = kml.folder("impact points", folder)
        for lat, lon, case in points.get(entry["flight"], []):
            kml.point(cases, f"case {case}", f"flight{k}", lat, lon)
    kml.write(path)
