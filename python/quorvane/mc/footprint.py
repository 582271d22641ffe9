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
    their own, started with the campaign: the first loads matplotlib (and draws once for
    practice) while the cases fly and forks the others from itself, so that the processors the
    flights need pay for one load of it, not one per process; they draw at once while the
    coordinator writes the map."""

    # The footprint, the sensitivity charts and the page, each in a process of its own: the
    # page draws its own figures and alone takes longer than the others, so that one after
    # another they would keep the coordinator waiting long after the last case.
    PROCESSES = 3
    CLOSE_GRACE = 2.0  # [s]

    def __init__(self):
        context = multiprocessing.get_context("fork")
        pipes = [context.Pipe() for _ in range(self.PROCESSES)]
        self.process = context.Process(target=_painters, args=(
            [child for _, child in pipes], [parent for parent, _ in pipes], os.getpid()),
            daemon=True)
        self.process.start()
        self.links = []  # [connection, pictures queued]
        for connection, child in pipes:
            child.close()
            self.links.append([connection, 0])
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
        link[1] += 1
        self.queued += 1

    def finish(self):
        """Waits for the pictures and the page; raises the OSError that kept one from being
        written."""
        errors = []
        for connection, queued in self.links:
            for _ in range(queued):
                try:
                    errors.append(connection.recv())
                except EOFError:
                    errors.append(WorkerError("a process drawing the pictures ended "
                                              "unexpectedly"))
                    break
        self.close()
        for error in errors:
            if error is not None:
                raise error

    def close(self):
        """Ends the processes: each ends once its connection is closed, the first once the
        others have (they hold what this process held open when they were forked, the output
        directory's lock among it); one still drawing after CLOSE_GRACE is killed, and the
        others with it."""
        for connection, _ in self.links:
            connection.close()
        self.process.join(self.CLOSE_GRACE)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


def _painters(connections, coordinators, coordinator):
    """The first process: loads matplotlib, forks one process for each connection but its own,
    and draws what its own connection asks; coordinators are the coordinator's ends, closed
    here, so that each process sees its connection end with the coordinator's."""
    for end in coordinators:
        end.close()
    # Ctrl-C reaches the whole process group; the coordinator ends this process itself, or its
    # end does, and this process's end the others.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    stopping.end_with_parent(coordinator)
    from . import figures
    if not any(connection.poll() for connection in connections):  # the cases still fly
        figures.warm_up()
    first = os.getpid()
    others = []
    for k, connection in enumerate(connections[1:], 1):
        pid = os.fork()
        if pid == 0:  # ends by os._exit, past the clean-up of the process it was forked of
            stopping.end_with_parent(first, signal.SIGKILL)
            for other in connections[:k] + connections[k + 1:]:
                other.close()
            _paint(connection)
            os._exit(0)
        others.append(pid)
        connection.close()
    _paint(connections[0])
    for pid in others:
        os.waitpid(pid, 0)


def _paint(connection):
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
