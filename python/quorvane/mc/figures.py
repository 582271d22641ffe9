"""The footprint picture (PNG) and the map file (KML) of a campaign.

Both show the impact points of every flight with its 1-sigma and 3-sigma ellipses and its mean
point; the picture has an overview around the launch site and one close-up per flight. At most
MAX_POINTS points per flight are drawn, taken at an even stride over the cases.
"""

import math
import xml.etree.ElementTree as ET

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

from ..trajectory import DUMP_COLOURS, STAGE_COLOURS  # noqa: E402

from . import geo  # noqa: E402

MAX_POINTS = 5000
KML_NAMESPACE = "http://www.opengis.net/kml/2.2"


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


def _element(parent, tag, text=None):
    child = ET.SubElement(parent, f"{{{KML_NAMESPACE}}}{tag}")
    if text is not None:
        child.text = text
    return child


def _kml_colour(hex_rgb, alpha="ff"):
    """KML colours are alpha, blue, green, red."""
    return f"{alpha}{hex_rgb[5:7]}{hex_rgb[3:5]}{hex_rgb[1:3]}".lower()


def _point(parent, name, style, lat, lon, description=None):
    placemark = _element(parent, "Placemark")
    _element(placemark, "name", name)
    if description:
        _element(placemark, "description", description)
    _element(placemark, "styleUrl", f"#{style}")
    point = _element(placemark, "Point")
    _element(point, "coordinates", f"{lon!r},{lat!r},0")


def impacts_kml(path, campaign, summary, points):
    """Writes the map file: launch site, impact points, mean points and ellipses."""
    ET.register_namespace("", KML_NAMESPACE)
    palette = colours(campaign.flights)
    kml = ET.Element(f"{{{KML_NAMESPACE}}}kml")
    document = _element(kml, "Document")
    _element(document, "name", f"{campaign.run_name} dispersion campaign")
    _element(document, "description",
             f"{summary['cases']} cases, seed {summary['seed']}, {summary['failed']} failed")
    for k, entry in enumerate(summary["impacts"]):
        colour = _kml_colour(palette[entry["flight"]])
        style = _element(document, "Style", None)
        style.set("id", f"flight{k}")
        icon_style = _element(style, "IconStyle")
        _element(icon_style, "color", colour)
        _element(icon_style, "scale", "0.4")
        icon = _element(icon_style, "Icon")
        _element(icon, "href", "http://maps.google.com/mapfiles/kml/shapes/shaded_dot.png")
        _element(_element(style, "LabelStyle"), "scale", "0")
        line_style = _element(style, "LineStyle")
        _element(line_style, "color", colour)
        _element(line_style, "width", "2")
    launch_style = _element(document, "Style")
    launch_style.set("id", "launch")
    _element(_element(launch_style, "IconStyle"), "scale", "1.0")
    _point(document, "launch site", "launch", *campaign.launch_site)

    for k, entry in enumerate(summary["impacts"]):
        folder = _element(document, "Folder")
        _element(folder, "name", f"{entry['flight']} ({entry['impacts']} impacts)")
        if entry["mean point"] is not None:
            mean = entry["mean point"]
            description = (f"CEP {entry['cep[km]']:.4g} km" if "cep[km]" in entry else None)
            _point(folder, f"{entry['flight']} mean impact point", f"flight{k}",
                   mean["lat[deg]"], mean["lon[deg]"], description)
        if "ellipse 1-sigma" in entry:
            plane = geo.TangentPlane(entry["mean point"]["lat[deg]"],
                                     entry["mean point"]["lon[deg]"])
            for sigma in (1, 3):
                placemark = _element(folder, "Placemark")
                _element(placemark, "name", f"{entry['flight']} {sigma}-sigma ellipse")
                _element(placemark, "styleUrl", f"#flight{k}")
                line = _element(placemark, "LineString")
                _element(line, "tessellate", "1")
                outline = [plane.lat_lon(e, n) for e, n in ellipse_outline(entry, sigma)]
                _element(line, "coordinates",
                         " ".join(f"{lon!r},{lat!r},0" for lat, lon in outline))
        cases = _element(folder, "Folder")
        _element(cases, "name", "impact points")
        for lat, lon, case in points.get(entry["flight"], []):
            _point(cases, f"case {case}", f"flight{k}", lat, lon)
    tree = ET.ElementTree(kml)
    ET.indent(tree)
    tree.write(path, encoding="UTF-8", xml_declaration=True)
