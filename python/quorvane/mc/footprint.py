"""The campaign's footprint beyond its statistics: the map file (impacts.kml), what it and the
picture (figures.py) share, and the process that draws the picture.

Both show the impact points of every flight with its 1-sigma and 3-sigma ellipses and its mean
point. At most MAX_POINTS points per flight are drawn, taken at an even stride over the cases.
"""

import math
import os
import multiprocessing
import signal
import traceback

from ..kml import Document, kml_colour
from ..run import DUMP_COLOURS, STAGE_COLOURS
from . import geo
from . import stopping
from .cluster import WorkerError
from .folder import naming
from .results import read_impacts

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


class Painter:
    """Draws footprint.png in a process of its own, started with the campaign: it loads
    matplotlib (and draws once for practice) while the cases fly, and draws while the
    coordinator writes the map."""

    def __init__(self):
        context = multiprocessing.get_context("fork")
        self.connection, child = context.Pipe()
        self.process = context.Process(target=_paint, args=(child, os.getpid()), daemon=True)
        self.process.start()
        child.close()

    def start(self, path, campaign, summary, cases, counts):
        """Starts the picture of the campaign's summary and the impact points of cases.csv,
        which holds counts of each flight."""
        self.connection.send((path, campaign, summary, cases, counts))

    def page(self, output_dir, summary):
        """Starts the campaign's page (report.html in output_dir) of the summary as written,
        with its verdicts, once the picture is under way."""
        self.connection.send((output_dir, summary))

    def finish(self):
        """Waits for the picture and the page; raises the OSError that kept one from being
        written."""
        try:
            error = self.connection.recv()
        except EOFError:
            self.process.join()
            error = WorkerError(f"the process drawing the footprint ended with status "
                                f"{self.process.exitcode}")
        self.close()
        if error is not None:
            raise error

    def close(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join()
        self.connection.close()


def _paint(connection, coordinator):
    # Ctrl-C reaches the whole process group; the coordinator ends this process itself, or its
    # end does.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stopping.end_with_parent(coordinator)
    from . import figures
    if not connection.poll():  # the cases still fly
        figures.warm_up()
    try:
        task = connection.recv()
    except EOFError:
        return
    path, campaign, summary, cases, counts = task
    error = None
    try:
        points = read_impacts(cases, campaign, counts, MAX_POINTS)
        with naming(path):
            figures.footprint_png(path, campaign, summary, points)
    except OSError as failure:  # the file named: one ERROR line
        error = failure
    except Exception:  # noqa: BLE001  (reported whole, as a worker's failure is)
        error = WorkerError(f"drawing the footprint failed:\n{traceback.format_exc()}")
    try:
        output_dir, summary = connection.recv()
    except EOFError:
        return
    if error is None:
        from ..page.campaign import write_campaign_page
        try:
            write_campaign_page(output_dir, campaign, summary, cases, points)
        except OSError as failure:
            error = failure
        except Exception:  # noqa: BLE001
            error = WorkerError(f"writing the campaign's page failed:\n"
                                f"{traceback.format_exc()}")
    connection.send(error)
