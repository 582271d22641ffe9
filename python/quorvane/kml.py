"""quorvane-kml: one KML 2.2 file of a quorvane run for a map or globe viewer.

It holds each flight's track at absolute altitude, the launch site, and a placemark at the impact
point of every flight that came down (its last row above the ground). RUN_DIR is the run's working
directory or the directory of its trajectory files; the KML goes beside the files unless -o says
where.
"""

import argparse
import pathlib
import xml.etree.ElementTree as ET

from . import trajectory as traj

KML_NAMESPACE = "http://www.opengis.net/kml/2.2"


def element(parent, tag, text=None):
    child = ET.SubElement(parent, f"{{{KML_NAMESPACE}}}{tag}")
    if text is not None:
        child.text = text
    return child


def kml_colour(hex_rgb):
    """KML colours are alpha, blue, green, red."""
    red, green, blue = hex_rgb[1:3], hex_rgb[3:5], hex_rgb[5:7]
    return f"ff{blue}{green}{red}".lower()


def coordinates(lat, lon, alt):
    # repr gives the shortest text that reads back as the same double: the file's own value.
    return f"{float(lon)!r},{float(lat)!r},{float(alt)!r}"


def point_placemark(parent, name, description, style, point):
    placemark = element(parent, "Placemark")
    element(placemark, "name", name)
    element(placemark, "description", description)
    element(placemark, "styleUrl", f"#{style}")
    geometry = element(placemark, "Point")
    element(geometry, "altitudeMode", "absolute")
    element(geometry, "coordinates", coordinates(*point))


def document(name, flights):
    kml = ET.Element(f"{{{KML_NAMESPACE}}}kml")
    doc = element(kml, "Document")
    element(doc, "name", name)
    element(doc, "description", "Trajectories of a quorvane run: tracks at absolute altitude, "
                                "launch site and impact points.")
    # Styles come before the features in a Document.
    for k, flight in enumerate(flights):
        style = element(doc, "Style")
        style.set("id", f"flight{k}")
        icon = element(style, "IconStyle")
        element(icon, "color", kml_colour(flight.colour))
        line = element(style, "LineStyle")
        element(line, "color", kml_colour(flight.colour))
        element(line, "width", "2" if flight.is_dump else "3")
    site = element(doc, "Style")
    site.set("id", "launch_site")
    element(element(site, "IconStyle"), "color", "ff00ffff")  # yellow

    lat, lon, alt = traj.launch_site(flights)
    point_placemark(doc, "launch site", f"{lat:.6f} deg, {lon:.6f} deg, {alt:.1f} m",
                    "launch_site", (lat, lon, alt))

    tracks = element(doc, "Folder")
    element(tracks, "name", "tracks")
    for k, flight in enumerate(flights):
        time = flight["time(s)"]
        placemark = element(tracks, "Placemark")
        element(placemark, "name", flight.label)
        element(placemark, "description",
                f"{flight.path.name}: {time[0]:g} s to {time[-1]:g} s, maximum altitude "
                f"{flight['altitude(m)'].max() / 1000:.1f} km")
        element(placemark, "styleUrl", f"#flight{k}")
        track = element(placemark, "LineString")
        element(track, "altitudeMode", "absolute")
        element(track, "coordinates", "\n".join(
            coordinates(*flight.point(row)) for row in range(len(time))))

    impacts = element(doc, "Folder")
    element(impacts, "name", "impact points")
    for k, flight in enumerate(flights):
        if flight.came_down():
            lat, lon, alt = flight.point(-1)
            point_placemark(impacts, f"{flight.label} impact",
                            f"{lat:.6f} deg, {lon:.6f} deg at {flight['time(s)'][-1]:g} s",
                            f"flight{k}", (lat, lon, alt))
    return ET.ElementTree(kml)


def main(argv=None):
    return traj.run_command("quorvane-kml", _main, argv)


def _main(argv):
    parser = argparse.ArgumentParser(
        prog="quorvane-kml",
        description="Write a KML file of a quorvane run: each flight's track, the launch site and "
                    "the impact points.")
    parser.add_argument("run_dir", metavar="RUN_DIR",
                        help="the run's working directory or its output directory")
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="the KML file to write (default: NAME.kml beside the trajectory "
                             "files)")
    parser.add_argument("--name", help="the run name, when RUN_DIR holds files of several runs")
    args = parser.parse_args(argv)

    name, flights = traj.read_run(args.run_dir, args.name)
    path = args.output or flights[0].path.parent / f"{name}.kml"
    ET.register_namespace("", KML_NAMESPACE)
    tree = document(name, flights)
    ET.indent(tree)
    try:
        tree.write(path, encoding="UTF-8", xml_declaration=True)
    except OSError as error:
        raise traj.TrajectoryError(f"{path}: cannot write: {error.strerror}") from None
    print(path)
