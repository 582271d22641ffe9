"""The trajectory files of one quorvane run, read for the plot and map commands.

A run writes NAME_dynamics_N.csv for stage N and NAME_dynamics_N_dump.csv for the part that stage
N jettisoned, under ./output/ of its working directory. Each file has a header line of column
names, then one row per output time whose values are each followed by ",". Columns are found by
their header names.
"""

import pathlib
import re
import sys
import warnings

import numpy as np

FILE_NAME = re.compile(r"^(?P<name>.+)_dynamics_(?P<stage>\d+)(?P<dump>_dump)?\.csv$")

# The columns the tools read; a file without one of them is not a trajectory file.
COLUMNS = (
    "time(s)", "mass(kg)", "thrust(N)", "lat(deg)", "lon(deg)", "altitude(m)",
    "vel_NED_X(m/s)", "vel_NED_Y(m/s)", "vel_NED_Z(m/s)",
    "acc_Body_X(m/s)", "acc_Body_Y(m/s)", "acc_Body_Z(m/s)",
    "Mach number", "dynamic pressure(Pa)", "downrange(m)", "IIP_lat(deg)", "IIP_lon(deg)",
    "inertial velocity(m/s)",
)

STANDARD_GRAVITY = 9.80665  # [m/s2], the g of accelerations quoted "in g"

# Matplotlib's "tab10" colours as hex, so that plots and maps colour each flight alike.
STAGE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd")
DUMP_COLOURS = ("#8c564b", "#e377c2", "#bcbd22", "#17becf", "#7f7f7f")


class TrajectoryError(Exception):
    """A problem with a run directory or trajectory file; the message names it."""


class Flight:
    """One trajectory file: a stage or a jettisoned dumping product."""

    def __init__(self, path, name, stage, is_dump, columns, colour):
        self.path = path
        self.name = name
        self.stage = stage
        self.is_dump = is_dump
        self.columns = columns
        self.colour = colour
        self.label = f"stage {stage} dumping product" if is_dump else f"stage {stage}"

    def __getitem__(self, column):
        return self.columns[column]

    def came_down(self):
        """Whether the flight reached the ground: the writer stops at the ground, so the last row
        of such a flight is falling and less than the fall of about one output interval above it."""
        time, altitude = self["time(s)"], self["altitude(m)"]
        if len(time) < 2:
            return False
        dt = time[-1] - time[-2]
        descent = self["vel_NED_Z(m/s)"][-1]  # NED: positive down [m/s]
        fall = descent * dt + 0.5 * STANDARD_GRAVITY * dt * dt
        return bool(descent > 0 and altitude[-1] <= 2 * fall)

    def point(self, row):
        """(latitude [deg], longitude [deg], altitude [m]) of a row."""
        return (float(self["lat(deg)"][row]), float(self["lon(deg)"][row]),
                float(self["altitude(m)"][row]))


def read_trajectory(path):
    """The columns of one trajectory file as arrays, keyed by header name."""
    path = pathlib.Path(path)
    try:
        with open(path, encoding="utf-8") as file:
            header = file.readline().rstrip("\r\n")
            if not header:
                raise TrajectoryError(f"{path}: empty file, no header line")
            names = header.split(",")
            for column in COLUMNS:
                if column not in names:
                    raise TrajectoryError(
                        f'{path}: not a trajectory file, no column "{column}" in the header')
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # a file without rows is reported below
                    # usecols leaves out the empty field after each row's closing ",".
                    data = np.loadtxt(file, delimiter=",", usecols=range(len(names)), ndmin=2)
            except ValueError as error:
                message = " ".join(str(error).split())
                raise TrajectoryError(f"{path}: unreadable row: {message}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise TrajectoryError(f"{path}: cannot read: {getattr(error, 'strerror', None) or error}")
    if data.shape[0] == 0:
        raise TrajectoryError(f"{path}: no data rows")
    return {name: data[:, k] for k, name in enumerate(names)}


def find_files(run_dir):
    """Trajectory file paths in RUN_DIR, or in its output directory if RUN_DIR holds none."""
    run_dir = pathlib.Path(run_dir)
    if not run_dir.is_dir():
        raise TrajectoryError(f"{run_dir}: no such directory")
    for directory in (run_dir, run_dir / "output"):
        if directory.is_dir():
            files = sorted(p for p in directory.iterdir() if FILE_NAME.match(p.name))
            if files:
                return files
    raise TrajectoryError(f"{run_dir}: no trajectory files (NAME_dynamics_N.csv) in it or in "
                          f"its output directory")


def read_run(run_dir, name=None):
    """(run name, flights) of a run directory: stages by number, then their dumping products."""
    files = find_files(run_dir)
    names = sorted({FILE_NAME.match(p.name)["name"] for p in files})
    if name is None and len(names) > 1:
        raise TrajectoryError(f"{files[0].parent}: trajectory files of several runs "
                              f"({', '.join(names)}); choose one with --name")
    if name is not None and name not in names:
        raise TrajectoryError(f"{files[0].parent}: no trajectory files of a run named {name!r}")
    name = name or names[0]
    entries = []
    for path in files:
        match = FILE_NAME.match(path.name)
        if match["name"] == name:
            entries.append((match["dump"] is not None, int(match["stage"]), path))
    entries.sort()
    flights = []
    for is_dump, stage, path in entries:
        palette = DUMP_COLOURS if is_dump else STAGE_COLOURS
        colour = palette[sum(f.is_dump == is_dump for f in flights) % len(palette)]
        flights.append(Flight(path, name, stage, is_dump, read_trajectory(path), colour))
    return name, flights


def launch_site(flights):
    """The first row of the first stage flown: (latitude [deg], longitude [deg], altitude [m])."""
    first = min(flights, key=lambda f: (f.is_dump, f["time(s)"][0], f.stage))
    return first.point(0)


def run_command(program, body, argv):
    """Runs body(argv) and returns the exit status: a TrajectoryError becomes one line on
    standard error and status 1."""
    try:
        body(argv)
    except TrajectoryError as error:
        print(f"{program}: {error}", file=sys.stderr)
        return 1
    return 0
