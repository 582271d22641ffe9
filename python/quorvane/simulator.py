"""The simulator flown in process: quorvane.fly and quorvane.Vehicle.

    run = quorvane.fly("param_sample.json", workdir="examples/sounding")
    stage1 = run.flights[0]
    stage1["altitude(m)"]            # a column of the trajectory, as a numpy array
    stage1.event("apogee")           # an event of the run summary, as a dict

A run carries the same report as the summary file the program writes (docs/summary.md) and, with
rows=True, each flight's trajectory as one float64 array of rows x 58 columns, the values the
program would have written (not rounded to 8 digits). The program and this binding share one
implementation of the flight.
"""

import contextlib
import json
import numbers
import os
import pathlib
import warnings

import numpy as np

from . import files
from .errors import PlainWarning
from ._program import COLUMNS
from .values import DEFAULT_GRAVITY_MODEL


def _compiled():
    """The compiled simulator quorvane._core, loaded on the first flight, so that a command's
    --help and --version need none (a build with the sanitizers has none)."""
    from . import _core
    return _core


class SimulationError(RuntimeError):
    """A vehicle that could not be loaded or flown; the text is the program's ERROR line. `run`
    holds the run as far as it got (None when the vehicle did not load)."""

    def __init__(self, message, run=None):
        super().__init__(message)
        self.run = run


class Flight:
    """One flight (a stage or a dumping product) of a run."""

    def __init__(self, report, rows):
        self.report = report
        self.name = report["name"]
        self.kind = report["kind"]
        self.stage = report["stage"]
        self.start = report["start"]
        self.events = report["events"]
        self.end = report["end"]
        self.columns = COLUMNS
        self.rows = rows  # numpy array rows x 58, or None with rows=False

    def __getitem__(self, column):
        if self.rows is None:
            raise KeyError(f"{self.name}: the run was flown with rows=False")
        try:
            return self.rows[:, COLUMNS.index(column)]
        except ValueError:
            raise KeyError(f"no trajectory column {column!r}") from None

    def event(self, name):
        """The first event of that name, or None."""
        return next((e for e in self.events if e["event"] == name), None)

    def to_pandas(self):
        import pandas  # optional: only this method needs it
        return pandas.DataFrame(self.rows, columns=list(COLUMNS))

    def __repr__(self):
        rows = "no rows" if self.rows is None else f"{len(self.rows)} rows"
        return f"<Flight {self.name}: {rows}, ends {self.end['kind'] if self.end else None}>"


class Run:
    """A flown vehicle: its status, maxima and flights, and the summary as a dict."""

    def __init__(self, summary, arrays):
        self.summary = summary
        self.status = summary["status"]
        self.error = summary["error"]
        self.max_altitude = summary["max_altitude_m"]
        self.max_downrange = summary["max_downrange_m"]
        self.gravity_model = summary.get("gravity_model", DEFAULT_GRAVITY_MODEL)
        self.flights = [Flight(report, rows) for report, rows in
                        zip(summary["flights"], arrays if arrays else [None] * len(summary["flights"]))]

    def flight(self, name):
        """The flight of that name ("stage 1", "stage 2 dumping product")."""
        for f in self.flights:
            if f.name == name:
                return f
        raise KeyError(f"no flight {name!r}; the run has {[f.name for f in self.flights]}")

    def __repr__(self):
        return f"<Run {self.summary['name']}: {self.status}, {len(self.flights)} flights>"


def _load(params, workdir):
    """(table directory, parameter text, its source name) of a path or a dict."""
    if isinstance(params, (str, os.PathLike)):
        path = pathlib.Path(params)
        base = pathlib.Path(workdir) if workdir is not None else pathlib.Path.cwd()
        file = path if path.is_absolute() else base / path
        try:
            text = files.read_text(file, encoding="utf-8-sig")
        except OSError as error:
            raise SimulationError(f'ERROR: parameter file "{params}": {error.strerror}') from None
        return str(base), text, str(params)
    if isinstance(params, dict):
        base = pathlib.Path(workdir) if workdir is not None else pathlib.Path.cwd()
        return str(base), json.dumps(params, allow_nan=False), "<dict>"
    raise TypeError("params must be a parameter file path or a dict of the parsed file")


# What numpy calls the kinds of values that are not real numbers, as a message says them.
_NOT_NUMBERS = {"b": "true or false", "c": "complex numbers", "U": "texts", "S": "bytes",
                "M": "dates (datetime64)", "m": "durations (timedelta64)", "V": "records",
                "O": "other objects"}


def _columns(tables):
    """{file name: {column: list of floats}} of the tables argument (numpy arrays welcome)."""
    if not isinstance(tables, dict):
        raise TypeError("tables must be {table file name: {column name: values}}")
    return {file: ({column: _column(file, column, values) for column, values in columns.items()}
                   if isinstance(columns, dict) else columns)
            for file, columns in tables.items()}


def _column(file, column, values):
    """A column's values as floats: one real number per row, as a sequence or an array of one
    dimension (or a column of one, n x 1); nothing flattened, parsed or cast to fit."""
    where = f"tables: {file!r} column {column!r}"
    try:
        array = np.asarray(values)
    except ValueError as error:  # rows of different lengths
        raise ValueError(f"{where}: not a column of numbers ({error})") from None
    if array.ndim == 2 and array.shape[1] == 1:
        array = array[:, 0]
    if array.ndim != 1:
        raise ValueError(f"{where}: one value per row is a sequence or an array of one "
                         f"dimension, not an array of shape {array.shape}")
    kind = array.dtype.kind
    if kind == "O" and all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))
                           for v in array):
        kind = "f"
    if kind not in "iuf":
        what = _NOT_NUMBERS.get(kind, "values of other kinds")
        raise TypeError(f"{where}: the values must be real numbers, not {what}")
    return [float(v) for v in array]


class ParameterWarning(PlainWarning):
    """A warning of the load (an unknown key and the key it probably means), as the program
    prints it on standard error; Python shows each one once."""


@contextlib.contextmanager
def quiet_loads():
    """Inside, the load's warnings are not shown: for the flights of a vehicle at other values
    (a search's trials, a campaign's cases) once those of its base values were."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ParameterWarning)
        yield


def _wanted(flights):
    """Vehicle.fly's `flights` as {name: "end" or "ascent"}, None for every flight; TypeError
    for a text alone, a name or a how far that is not a text."""
    if flights is None:
        return None
    if isinstance(flights, str):
        raise TypeError('flights must be a collection of flight names, such as ["stage 3"]')
    wanted = flights if isinstance(flights, dict) else dict.fromkeys(flights, "end")
    for name, how_far in wanted.items():
        if not isinstance(name, str):
            raise TypeError(f'flights: {name!r}: a flight is named by a text, such as "stage 3"')
        if not isinstance(how_far, str):
            raise TypeError(f'flights: {name}: {how_far!r}: how far is "end" or "ascent"')
    return wanted


def _run(core, overrides, rows, tables=None, flights=None):
    summary, arrays, error, load_warnings = core.fly(overrides, rows, _columns(tables or {}),
                                                     flights)
    for line in load_warnings.splitlines():
        warnings.warn(line, ParameterWarning, stacklevel=3)
    run = Run(summary, arrays if rows else None) if summary is not None else None
    if error is not None:
        raise SimulationError(error, run)
    return run


def fly(params, workdir=None, rows=True):
    """Flies a vehicle once: `params` is a parameter file path or a dict (the parsed file); its
    tables are read relative to `workdir` (default: the working directory, as the program does).
    Returns a Run; raises SimulationError with the program's ERROR text."""
    return _run(_compiled().Vehicle(*_load(params, workdir)), [], rows)


class Vehicle:
    """A vehicle loaded once (its parameter file parsed and its tables read once), flown many
    times with scalar keys changed.

        vehicle = quorvane.Vehicle("param_sample.json", workdir="examples/sounding")
        run = vehicle.fly({("stage1", "thrust", "thrust coefficient[-]"): 1.02})

    A key path is a tuple of keys and array indices, as in campaign files."""

    def __init__(self, params, workdir=None):
        self._core = _compiled().Vehicle(*_load(params, workdir))

    def fly(self, overrides=None, rows=False, tables=None, flights=None):
        """Flies the vehicle with `overrides` ({key path: value}) put into its parameters;
        raises KeyError for a key path that the file does not have or that leads to a group.

        `flights` (names such as "stage 3") flies only what those flights need: each of them
        exactly as in a run of every flight, the stages they start from up to their
        separation or jettison (their end's kind is then "cut", their events those up to
        there), and no other flight; the summary's "flights_wanted" lists them and its maxima
        are those of the flights flown. As {name: "ascent"}, a flight is flown only until no
        event of its ascent can change (see docs/python.md), and ends as "cut"; {name: "end"}
        is the whole flight. A name the vehicle does not fly raises ValueError. None (the
        default) flies every flight.

        `tables` ({table file name: {header name: values}}) replaces columns of the vehicle's
        table files for this flight, in memory (the files are never written): the values are
        checked as the loader checks a table (as many as the table has rows, finite, the first
        column increasing), else ValueError, as for a file the vehicle does not read or values
        that are no column (an array of two dimensions); values that are not real numbers
        (texts, complex numbers, booleans, dates) raise TypeError."""
        changes = [([path] if isinstance(path, str) else list(path), value)
                   for path, value in (overrides or {}).items()]
        return _run(self._core, changes, rows, tables, _wanted(flights))


def orbit(pos_ECI_m, vel_ECI_m_s):
    """Osculating elements of an ECI state [m, m/s], as the run summary and quorvane-orbit give
    them: a dict of the summary's orbit fields and `success` (perigee above 6378.137 km)."""
    return _compiled().orbit(list(map(float, pos_ECI_m)), list(map(float, vel_ECI_m_s)))
