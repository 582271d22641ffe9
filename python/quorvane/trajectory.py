"""Trajectory files: NAME_dynamics_N.csv for stage N and NAME_dynamics_N_dump.csv for the part that
stage N jettisoned, under ./output/ of a run's working directory.

Each file has a header line of column names, then one row per output time whose values are each
followed by ","; docs/columns.md describes the columns. Columns are found by their header names.
"""

import pathlib
import re
import warnings

import numpy as np

from . import files
from ._program import COLUMNS
from .errors import CommandError

FILE_NAME = re.compile(r"^(?P<name>.+)_dynamics_(?P<stage>\d+)(?P<dump>_dump)?\.csv$")



class RunError(CommandError):
    """A problem with a run directory, its summary or a trajectory file; the message names it."""


def read_trajectory(path):
    """The columns of one trajectory file as arrays, keyed by header name. A file whose header
    lacks one of the simulator's columns is not a trajectory file."""
    path = pathlib.Path(path)
    try:
        with files.open_file(path, files.DATA_LIMIT) as file:
            header = file.readline().rstrip("\r\n")
            if not header:
                raise RunError(f"{path}: empty file, no header line")
            names = header.split(",")
            for column in COLUMNS:
                if column not in names:
                    raise RunError(
                        f'{path}: not a trajectory file, no column "{column}" in the header')
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # a file without rows is reported below
                    # usecols leaves out the empty field after each row's closing ",".
                    data = np.loadtxt(file, delimiter=",", usecols=range(len(names)), ndmin=2)
            except ValueError as error:
                message = " ".join(str(error).split())
                raise RunError(f"{path}: unreadable row: {message}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise RunError(f"{path}: cannot read: {getattr(error, 'strerror', None) or error}")
    if data.shape[0] == 0:
        raise RunError(f"{path}: no data rows")
    return {name: data[:, k] for k, name in enumerate(names)}


def find_files(run_dir):
    """Trajectory file paths in RUN_DIR, or in its output directory if RUN_DIR holds none."""
    run_dir = pathlib.Path(run_dir)
    if not run_dir.is_dir():
        raise RunError(f"{run_dir}: no such directory")
    for directory in (run_dir, run_dir / "output"):
        if directory.is_dir():
            files = sorted(p for p in directory.iterdir() if FILE_NAME.match(p.name))
            if files:
                return files
    raise RunError(f"{run_dir}: no trajectory files (NAME_dynamics_N.csv) in it or in "
                   f"its output directory")
