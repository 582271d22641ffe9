"""KML 2.2 files for map and globe viewers: the Document, and the file of a quorvane run.

The run's file holds each flight's track at absolute altitude, the launch site, and a placemark
at the impact point of every flight that came down. The campaign tool writes its map with the same
Document.
"""

import xml.etree.ElementTree as ET

import numpy as np

from . import files
from . import run as runs
from . import summary as summaries

KML_NAMESPACE = "http://www.opengis.net/kml/2.2"


def kml_colour(hex_rgb, alpha="ff"):
    """A "#rrggbb" colour as KML writes it: alpha, blue, green, red."""
    return f"{alpha}{hex_rgb[5:7]}{hex_rgb[3:5]}{hex_rgb[1:3]}".lower()


def coordinates(lat, lon, alt=None):
    """"lon,lat,alt" of a point; without an altitude, on the ground."""
    # repr gives the shortest text that reads back as the same double: the file's own value.
    height = "0" if alt is None else repr(float(alt))
    return f"{float(lon)!r},{float(lat)!r},{height}"


class Document:
    """A KML document built element by element: styles first, then folders and placemarks."""

    def __init__(self, name, description=None):
        ET.register_namespace("", KML_NAMESPACE)
        self.root = ET.Element(f"{{{KML_NAMESPACE}}}kml")
        self.document = self.element(self.root, "Document")
        self.element(self.document, "name", name)
        if description is not None:
            self.element(self.document, "description", description)

    @staticmethod
    def element(parent, tag, text=None):
        child = ET.SubElement(parent, f"{{{KML_NAMESPACE}}}{tag}")
        if text is not None:
            child.text = text
        return child

    def style(self, style_id, icon_colour=None, line_colour=None, line_width=None,
              icon_scale=None, icon_href=None, label_scale=None):
        style = self.element(self.document, "Style")
        style.set("id", style_id)
        if icon_colour or icon_scale or icon_href:
            icon_style = self.element(style, "IconStyle")
            if icon_colour:
                self.element(icon_style, "color", icon_colour)
            if icon_scale:
                self.element(icon_style, "scale", icon_scale)
            if icon_href:
                self.element(self.element(icon_style, "Icon"), "href", icon_href)
        if label_scale:
            self.element(self.element(style, "LabelStyle"), "scale", label_scale)
        if line_colour:
            line_style = self.element(style, "LineStyle")
            self.element(line_style, "color", line_colour)
            self.element(line_style, "width", line_width)

    def folder(self, name, parent=None):
        folder = self.element(self.document if parent is None else parent, "Folder")
        self.element(folder, "name", name)
        return folder

    def _placemark(self, parent, name, style, description):
        placemark = self.element(self.document if parent is None else parent, "Placemark")
        self.element(placemark, "name", name)
        if description:
            self.element(placemark, "description", description)
        self.element(placemark, "styleUrl", f"#{style}")
        return placemark

    def point(self, parent, name, style, lat, lon, alt=None, description=None):
        """A placemark at a point: at absolute altitude when alt is given, else on the
        ground."""
        point = self.element(self._placemark(parent, name, style, description), "Point")
        if alt is not None:
            self.element(point, "altitudeMode", "absolute")
        self.element(point, "coordinates", coordinates(lat, lon, alt))

    def line(self, parent, name, style, points, description=None):
        """A line through points (lat, lon, alt) at absolute altitude, or (lat, lon) drawn on
        the ground."""
        line = self.element(self._placemark(parent, name, style, description), "LineString")
        if points and len(points[0]) == 3:
            self.element(line, "altitudeMode", "absolute")
            self.element(line, "coordinates", "\n".join(coordinates(*p) for p in points))
        else:
            self.element(line, "tessellate", "1")
            self.element(line, "coordinates", " ".join(coordinates(*p) for p in points))

    def write(self, path):
        tree = ET.ElementTree(self.root)
        ET.indent(tree)
        with files.writing(path, text=False) as file:
            tree.write(file, encoding="UTF-8", xml_declaration=True)


def run_document(name, flights, traces=None):
    """The KML document of a run's flights, with the IIP traces of quorvane.safety.iip when
    given."""
    kml = Document(name, "Trajectories of a quorvane run: tracks at absolute altitude, launch "
                         "site and impact points.")
    for k, flight in enumerate(flights):
        colour = kml_colour(flight.colour)
        kml.style(f"flight{k}", icon_colour=colour, line_colour=colour,
                  line_width="2" if flight.is_dump else "3")
    kml.style("launch_site", icon_colour="ff00ffff")  # yellow

    lat, lon, alt = runs.launch_site(flights)
    kml.point(None, "launch site", "launch_site", lat, lon, alt,
              f"{lat:.6f} deg, {lon:.6f} deg, {alt:.1f} m")

    tracks = kml.folder("tracks")
    for k, flight in enumerate(flights):
        time = flight["time(s)"]
        kml.line(tracks, flight.label, f"flight{k}",
                 [flight.point(row) for row in range(len(time))],
                 f"{flight.path.name}: {time[0]:g} s to {time[-1]:g} s, maximum altitude "
                 f"{flight['altitude(m)'].max() / 1000:.1f} km{_orbit_text(flight.orbit)}")

    impacts = kml.folder("impact points")
    for k, flight in enumerate(flights):
        impact = flight.impact
        if impact is not None:
            kml.point(impacts, f"{flight.label} impact", f"flight{k}", impact.lat, impact.lon,
                      impact.alt, f"{impact.lat:.6f} deg, {impact.lon:.6f} deg at "
                                  f"{impact.time:g} s")
    if traces:
        add_iip_traces(kml, flights, traces)
    return kml


def add_iip_traces(kml, flights, traces):
    """A folder of IIP traces on the ground, one line per stretch of rows that come down, and a
    placemark where a trace crosses the coast."""
    styles = {f.label: f"flight{k}" for k, f in enumerate(flights)}
    folder = kml.folder("IIP traces (vacuum fall)")
    for trace in traces:
        style = styles.get(trace.flight, "launch_site")
        down = np.isfinite(trace.latitude_deg)
        starts = np.flatnonzero(down & ~np.concatenate([[False], down[:-1]]))
        for start in starts:
            end = start
            while end + 1 < len(down) and down[end + 1]:
                end += 1
            points = [(trace.latitude_deg[i], trace.longitude_deg[i]) for i in range(start, end + 1)]
            if len(points) > 1:
                kml.line(folder, f"{trace.flight} IIP trace", style, points,
                         f"{trace.time_s[start]:g} s to {trace.time_s[end]:g} s")
        for time, lat, lon, what in trace.land_crossings:
            kml.point(folder, f"{trace.flight} IIP trace {what}", style, lat, lon,
                      description=f"{lat:.6f} deg, {lon:.6f} deg at {time:.1f} s")


def _orbit_text(orbit):
    if orbit is None:
        return ""
    inclination = orbit["inclination_deg"]
    return (f"; orbit {summaries.orbit_size(orbit)} (perigee x apogee altitude)"
            + ("" if inclination is None else f", inclination {inclination:.2f} deg"))
