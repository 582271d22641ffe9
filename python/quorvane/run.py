"""The flights of one quorvane run, as the plot and map commands draw them.

A run's flights come from its summary file: the flights it flew, the trajectory file each wrote,
where each came down or the orbit it ended on. The files of earlier runs in the same output
directory are therefore never taken for this run's. A directory without a summary file (written
by a simulator before the summary existed) is read as before: every trajectory file of the run's
name found there, an impact at the last row of a flight that was falling to the ground.
"""

import pathlib
import sys
from dataclasses import dataclass

from . import summary as summaries
from .texts import printable
from .trajectory import FILE_NAME, RunError, find_files, read_trajectory
from .values import DEFAULT_GRAVITY_MODEL

STANDARD_GRAVITY = 9.80665  # [m/s2], the g of accelerations quoted "in g"

# Matplotlib's "tab10" colours as hex, so that plots and maps colour each flight alike.
STAGE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd")
DUMP_COLOURS = ("#8c564b", "#e377c2", "#bcbd22", "#17becf", "#7f7f7f")


@dataclass(frozen=True)
class Impact:
    """Where and when a flight reached the ground."""

    time: float  # [s]
    lat: float  # [deg]
    lon: float  # [deg]
    alt: float  # [m]
    downrange: float  # [m]


class Flight:
    """One trajectory file: a stage or a jettisoned dumping product."""

    def __init__(self, path, label, stage, is_dump, columns, colour, impact, orbit=None,
                 events=()):
        self.path = path
        self.label = label
        self.stage = stage
        self.is_dump = is_dump
        self.columns = columns
        self.colour = colour
        self.impact = impact  # an Impact, or None for a flight still in the air at its end
        self.orbit = orbit  # the summary's orbit of a flight that ended on one, or None
        self.events = list(events)  # the summary's events (none without a summary)

    def __getitem__(self, column):
        return self.columns[column]

    def point(self, row):
        """(latitude [deg], longitude [deg], altitude [m]) of a row."""
        return (float(self["lat(deg)"][row]), float(self["lon(deg)"][row]),
                float(self["altitude(m)"][row]))


@dataclass
class Run:
    name: str
    flights: list  # stages in the order flown, then dumping products
    note: str  # one line the commands print on standard error, or None
    gravity_model: str = DEFAULT_GRAVITY_MODEL  # the run's "gravity model(str)"


def read_run(run_dir, name=None):
    """The run in RUN_DIR (its working directory or its output directory)."""
    path = summaries.find(run_dir, name)
    if path is None:
        return _read_files(run_dir, name)
    summary = summaries.load(path)
    base = summaries.working_directory(path)
    flights = []
    for flight in summary["flights"]:
        if flight["trajectory_file"] is None or flight["rows"] == 0:
            continue  # nothing to draw
        file = base / flight["trajectory_file"]
        columns = read_trajectory(file)
        rows = len(columns["time(s)"])
        if rows != flight["rows"]:
            raise RunError(f"{file}: {rows} rows where the run summary {path} states "
                           f"{flight['rows']}: the file is not that run's")
        end = flight["end"]
        impact = None
        if end["kind"] == "impact" and None not in (end["latitude_deg"], end["longitude_deg"]):
            impact = Impact(end["time_s"], end["latitude_deg"], end["longitude_deg"],
                            end["altitude_m"] or 0.0, end["downrange_m"])
        is_dump = flight["kind"] == "dumping product"
        flights.append(Flight(file, flight["name"], flight["stage"], is_dump, columns,
                              _colour(flights, is_dump), impact, summaries.orbit(flight),
                              flight["events"]))
    if not flights:
        raise RunError(f"{path}: the run wrote no trajectory rows to show")
    note = None
    if summary["status"] != "ok":
        note = f"{path}: the run failed ({summary['error']}); showing the flights it wrote"
    return Run(summaries.run_name(path), flights, note,
               summary.get("gravity_model", DEFAULT_GRAVITY_MODEL))


def _read_files(run_dir, name):
    files = find_files(run_dir)
    names = sorted({FILE_NAME.match(p.name)["name"] for p in files})
    if name is None and len(names) > 1:
        raise RunError(f"{files[0].parent}: trajectory files of several runs "
                       f"({', '.join(names)}); choose one with --name")
    if name is not None and name not in names:
        raise RunError(f"{files[0].parent}: no trajectory files of a run named {name!r}")
    name = name or names[0]
    entries = []
    for path in files:
        match = FILE_NAME.match(path.name)
        if match["name"] == name:
            entries.append((match["dump"] is not None, int(match["stage"]), path))
    entries.sort()
    flights = []
    for is_dump, stage, path in entries:
        columns = read_trajectory(path)
        label = f"stage {stage} dumping product" if is_dump else f"stage {stage}"
        flights.append(Flight(path, label, stage, is_dump, columns, _colour(flights, is_dump),
                              _impact_at_last_row(columns)))
    note = (f"{files[0].parent}: no run summary ({name}{summaries.SUFFIX}); showing every "
            f"trajectory file of {name} there, those of earlier runs included")
    return Run(name, flights, note)


def _colour(flights, is_dump):
    """The next colour of the flight's kind after the flights before it."""
    palette = DUMP_COLOURS if is_dump else STAGE_COLOURS
    return palette[sum(f.is_dump == is_dump for f in flights) % len(palette)]


def _impact_at_last_row(columns):
    """The last row of a flight that came down, or None. The writer writes no row below the
    ground, so such a flight's last row is falling and less than about one output interval's
    fall above it."""
    time, altitude = columns["time(s)"], columns["altitude(m)"]
    if len(time) < 2:
        return None
    dt = time[-1] - time[-2]
    descent = columns["vel_NED_Z(m/s)"][-1]  # NED: positive down [m/s]
    fall = descent * dt + 0.5 * STANDARD_GRAVITY * dt * dt
    if not (descent > 0 and altitude[-1] <= 2 * fall):
        return None
    return Impact(float(time[-1]), float(columns["lat(deg)"][-1]),
                  float(columns["lon(deg)"][-1]), float(altitude[-1]),
                  float(columns["downrange(m)"][-1]))


def first_flight(flights):
    """The first stage flown."""
    return min(flights, key=lambda f: (f.is_dump, f["time(s)"][0], f.stage))


def launch_site(flights):
    """The first row of the first stage flown: (latitude [deg], longitude [deg], altitude [m])."""
    return first_flight(flights).point(0)


def add_run_arguments(parser, optional=False):
    """The run a command reads: RUN_DIR (DIR, default ".", when optional) and --name."""
    if optional:
        parser.add_argument("run_dir", metavar="DIR", nargs="?", default=".",
                            help="the run's working directory or its output directory "
                                 "(default: .)")
    else:
        parser.add_argument("run_dir", metavar="RUN_DIR",
                            help="the run's working directory or its output directory")
    parser.add_argument("--name", help="the run name, when the directory holds the files of "
                                       "several runs")


def open_run(program, run_dir, name):
    """read_run, with its note printed on standard error."""
    run = read_run(run_dir, name)
    if run.note:
        print(f"{program}: {printable(run.note)}", file=sys.stderr)
    return run


def output_dir(run):
    """Where the commands write by default: beside the run's trajectory files."""
    return pathlib.Path(run.flights[0].path).parent
