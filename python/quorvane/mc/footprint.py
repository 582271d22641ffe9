"""The campaign's footprint beyond its statistics: the map file (impacts.kml), the process that
draws the picture (figures.py), and the page.

The map and the picture show the impact points of every flight with its 1-sigma and 3-sigma
ellipses and its mean point. At most MAX_POINTS points per flight are drawn, taken at an even
stride over the cases.
"""

import os
import multiprocessing
import signal
import traceback

from ..kml import Document, kml_colour
from ..earth import geo
from . import stopping
from .cluster import WorkerError
from .folder import naming
from .results import read_impacts
from .shapes import colours, ellipse_outline

MAX_POINTS = 5000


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
    """Draws footprint.png, the pictures queued after it and the campaign's page in processes of
    their own, started with the campaign: each loads matplotlib (and draws once for practice)
    while the cases fly, and they draw at once while the coordinator writes the map."""

    # The footprint, the sensitivity charts and the page, each in a process of its own: the
    # page draws its own figures and alone takes longer than the others, so that one after
    # another they would keep the coordinator waiting long after the last case.
    PROCESSES = 3

    def __init__(self):
        context = multiprocessing.get_context("fork")
        self.links = []  # [connection, process, pictures queued]
        for _ in range(self.PROCESSES):
            connection, child = context.Pipe()
            process = context.Process(target=_paint, args=(child, os.getpid()), daemon=True)
            process.start()
            child.close()
            self.links.append([connection, process, 0])
        self.queued = 0
        self.impacts = None  # (campaign, cases, counts) of the footprint, for the page

    def start(self, path, campaign, summary, cases, counts):
        """Starts the picture of the campaign's summary and the impact points of cases.csv,
        which holds counts of each flight."""
        self.impacts = (campaign, cases, counts)
        self.draw(_footprint, path, campaign, summary, cases, counts)

    def page(self, output_dir, summary):
        """Starts the campaign's page (report.html in output_dir) of the summary as written,
        with its verdicts, once the footprint is under way."""
        self.draw(_page, os.path.join(output_dir, "report.html"), *self.impacts, summary)

    def draw(self, function, *args):
        """Starts function(*args), a module-level function that writes the file args[0], in
        the next process."""
        link = self.links[self.queued % len(self.links)]
        link[0].send((function, args))
        link[2] += 1
        self.queued += 1

    def finish(self):
        """Waits for the pictures and the page; raises the OSError that kept one from being
        written."""
        errors = []
        for connection, process, queued in self.links:
            for _ in range(queued):
                try:
                    errors.append(connection.recv())
                except EOFError:
                    process.join()
                    errors.append(WorkerError(f"the process drawing the pictures ended with "
                                              f"status {process.exitcode}"))
                    break
        self.close()
        for error in errors:
            if error is not None:
                raise error

    def close(self):
        for connection, process, _ in self.links:
            if process.is_alive():
                process.kill()
            process.join()
            connection.close()


def _paint(connection, coordinator):
    # Ctrl-C reaches the whole process group; the coordinator ends this process itself, or its
    # end does.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stopping.end_with_parent(coordinator)
    from . import figures
    if not connection.poll():  # the cases still fly
        figures.warm_up()
    while True:
        try:
            function, args = connection.recv()
        except EOFError:
            return
        try:
            with naming(args[0]):
                function(*args)
            connection.send(None)
        except OSError as error:  # the file named: one ERROR line
            connection.send(error)
        except Exception:  # noqa: BLE001  (reported whole, as a worker's failure is)
            connection.send(WorkerError(f"drawing {args[0]} failed:\n"
                                        f"{traceback.format_exc()}"))


def _footprint(path, campaign, summary, cases, counts):
    from . import figures
    points = read_impacts(cases, campaign, counts, MAX_POINTS)
    figures.footprint_png(path, campaign, summary, points)


def _page(path, campaign, cases, counts, summary):
    from ..page.campaign import write_campaign_page
    from ..page.html import ForkedFigures
    points = read_impacts(cases, campaign, counts, MAX_POINTS)
    # The page's figures are drawn side by side, as the page alone takes longer than the rest.
    write_campaign_page(os.path.dirname(path), campaign, summary, cases, points,
                        figures=ForkedFigures("f"))
