"""One case: its directory, one run of the unchanged simulator in it, and what the run reported.

A case directory holds the case's parameter file, links to the base file's tables and an output
directory. Trajectory files that nobody reads are links to /dev/null, so the simulator writes them
at no cost; only the last stage's file is real when the campaign wants the orbit, and every file
is real for a case that is kept. The directory is removed when the case is done.
"""

import copy
import json
import math
import os
import re
import select
import shutil
import signal
from dataclasses import dataclass, field

from . import geo
from .campaign import last_stage
from .sampling import case_values

CONSOLE = "console.txt"
ERRORS = "errors.txt"
PARAMETERS = "param.json"

_IMPACT = re.compile(rb"(\d+) stage (dumping product )?impact point \[deg\]:\t(\S+)\t(\S+)")
_MAX_ALTITUDE = re.compile(rb"max altitude\[m\]:\t(\S+)")
_MAX_DOWNRANGE = re.compile(rb"max downrange\[m\]:\t(\S+)")
_NOT_FLOWN = re.compile(rb"stage \d+ not flown: [^\r\n]*")
_PROCESSING = re.compile(rb"Processing time: (\d+)\[ms\]")
_SUCCESS = b"Simulation Success!"
_NO_IMPACT = (b"0.000000", b"0.000000")  # a flight that did not come down before its end time


@dataclass
class Setup:
    """What a process needs to run cases of a campaign; sent whole to every cluster rank."""

    exe: str  # the simulator executable
    base: dict  # the base parameter file, parsed
    seed: int
    dispersions: list
    tables: list  # table file names relative to the table directory
    flights: list
    run_name: str
    orbit: bool
    timeout: float  # [s] or None
    keep: frozenset  # indices of the cases whose files are kept

    @property
    def last_stage(self):
        return last_stage(self.flights)

    @classmethod
    def of(cls, campaign, exe, keep):
        return cls(exe, campaign.base, campaign.seed, campaign.dispersions, campaign.tables,
                   campaign.flights, campaign.run_name, campaign.orbit, campaign.timeout,
                   frozenset(keep))


@dataclass
class CaseResult:
    index: int  # None for the undispersed base run
    values: list  # sampled values, in dispersion order
    status: int  # exit status; minus the signal number when killed
    message: str  # why the case failed, or a note of a successful one; "" otherwise
    impacts: list  # per campaign flight: (latitude, longitude) as printed, or None
    max_altitude: str = ""  # [m] as printed
    max_downrange: str = ""  # [m] as printed
    orbit: dict = None  # elements of the last stage's final state (geo.orbit_elements)
    processing_ms: int = None  # the simulator's own processing time
    kept: list = field(default_factory=list)  # (file name, bytes) of a kept case

    @property
    def ok(self):
        return self.status == 0


class CaseRunner:
    """Runs cases of one campaign, one at a time, under a work directory of this process.

    Single-threaded by design: a case is started from inside its own directory (the simulator
    opens its tables and output relative to the working directory), so this process changes its
    working directory for the moment of the spawn and back.
    """

    def __init__(self, setup, work_dir, table_dir):
        self.setup = setup
        self.work_dir = work_dir
        self.table_dir = table_dir
        self.doc = copy.deepcopy(setup.base)
        # Where each dispersion's value goes in this process's own copy of the base file.
        self.slots = []
        for d in setup.dispersions:
            node = self.doc
            for key in d.path[:-1]:
                node = node[key]
            self.slots.append((node, d.path[-1]))
        self.base_values = [node[key] for node, key in self.slots]
        self.flight_files = [f.file_name(setup.run_name) for f in setup.flights]
        self.flight_index = {(f.stage, f.dump): k for k, f in enumerate(setup.flights)}
        self.last_index = setup.flights.index(setup.last_stage)
        last = setup.last_stage.file_name(setup.run_name)
        self.orbit_file = last if setup.orbit else None
        self.exe = setup.exe
        self.home = os.open(".", os.O_RDONLY)

    def run(self, index):
        """Runs case index (None: the base file undispersed) and returns its CaseResult."""
        if index is None:
            values, name = self.base_values, "base"
        else:
            values = case_values(self.setup.seed, index, self.setup.dispersions)
            name = f"case_{index}"
        keep = index in self.setup.keep
        case_dir = os.path.join(self.work_dir, name)
        os.mkdir(case_dir)
        try:
            self._prepare(case_dir, values, keep)
            status = self._spawn_and_wait(case_dir)
            result = self._result(case_dir, index, values, status)
            if keep:
                result.kept = _read_files(case_dir)
            return result
        finally:
            shutil.rmtree(case_dir, ignore_errors=True)

    def close(self):
        os.close(self.home)

    def _prepare(self, case_dir, values, keep):
        for table in self.setup.tables:
            link = os.path.join(case_dir, table)
            if os.sep in table:
                os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(os.path.join(self.table_dir, table), link)
        output = os.path.join(case_dir, "output")
        os.mkdir(output)
        if not keep:
            for file_name in self.flight_files:
                if file_name != self.orbit_file:
                    os.symlink(os.devnull, os.path.join(output, file_name))
        for (node, key), value in zip(self.slots, values):
            node[key] = value
        with open(os.path.join(case_dir, PARAMETERS), "w", encoding="utf-8") as file:
            file.write(json.dumps(self.doc, ensure_ascii=False))

    def _spawn_and_wait(self, case_dir):
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, CONSOLE, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, ERRORS, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        ]
        os.chdir(case_dir)
        try:
            pid = os.posix_spawn(self.exe, [self.exe, PARAMETERS], os.environ,
                                 file_actions=actions)
        finally:
            os.fchdir(self.home)
        timeout = self.setup.timeout
        if timeout is not None:
            pidfd = os.pidfd_open(pid)
            try:
                ready, _, _ = select.select([pidfd], [], [], timeout)
            finally:
                os.close(pidfd)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return None
        _, wait_status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(wait_status)

    def _result(self, case_dir, index, values, status):
        console = _read(os.path.join(case_dir, CONSOLE))
        errors = _read(os.path.join(case_dir, ERRORS))
        result = CaseResult(index, values, -signal.SIGKILL if status is None else status, "",
                            [None] * len(self.setup.flights))
        if status is None:
            result.message = f"timeout: killed after {self.setup.timeout:g} s"
            return result
        processing = _PROCESSING.search(console)
        if processing:
            result.processing_ms = int(processing.group(1))
        if status != 0 or _SUCCESS not in console:
            result.message = _failure(console, errors, status)
            if status == 0:  # the run ended without its summary: a failure all the same
                result.status = 1
            return result
        for stage, dump, lat, lon in _IMPACT.findall(console):
            k = self.flight_index.get((int(stage), bool(dump)))
            if k is not None and (lat, lon) != _NO_IMPACT:
                result.impacts[k] = (lat.decode(), lon.decode())
        result.max_altitude = _group(_MAX_ALTITUDE, console)
        result.max_downrange = _group(_MAX_DOWNRANGE, console)
        # A stage that could not start stops the flight there, so the last stage did not fly.
        not_flown = _NOT_FLOWN.search(console)
        if not_flown:
            result.message = not_flown.group(0).decode(errors="replace")
        elif self.orbit_file and result.impacts[self.last_index] is None:
            state = _last_state(os.path.join(case_dir, "output", self.orbit_file))
            if state is not None:
                result.orbit = geo.orbit_elements(state[:3], state[3:])
        return result


def _failure(console, errors, status):
    """The first line that says what went wrong: an ERROR line of either stream, else the
    error stream's first line, else the exit status."""
    error_lines, console_lines = _lines(errors), _lines(console)
    for line in error_lines + console_lines:
        if line.startswith("ERROR"):
            return line
    if error_lines:
        return error_lines[0]
    if status < 0:
        return f"killed by signal {signal.Signals(-status).name}"
    if status == 0:
        return 'ERROR: the run ended without "Simulation Success!"'
    return f"exit status {status}"


def _lines(text):
    """Non-empty lines of console text; the progress line's carriage returns split lines too."""
    return [line.strip().decode(errors="replace") for line in re.split(rb"[\r\n]", text)
            if line.strip()]


def _last_state(path):
    """(x, y, z [m], vx, vy, vz [m/s]) in ECI of the last row of a trajectory file, or None
    when it has no row. Reads only the end of the file."""
    try:
        with open(path, "rb") as file:
            size = file.seek(0, os.SEEK_END)
            chunk = 4096
            while True:
                start = max(0, size - chunk)
                file.seek(start)
                lines = file.read(size - start).split(b"\n")
                complete = lines if start == 0 else lines[1:]
                rows = [l for l in complete if l.strip()]
                if rows or start == 0:
                    break
                chunk *= 4
    except OSError:
        return None
    if not rows or rows[-1].startswith(b"time(s)"):
        return None
    fields = rows[-1].split(b",")
    try:
        state = [float(v) for v in fields[6:12]]
    except ValueError:
        return None
    return state if len(state) == 6 and all(math.isfinite(v) for v in state) else None


def _read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


def _group(pattern, text):
    match = pattern.search(text)
    return match.group(1).decode() if match else ""


def _read_files(case_dir):
    """Every regular file of a case directory, tables excepted (they are links), as
    (relative name, bytes)."""
    files = []
    for root, _, names in os.walk(case_dir):
        for name in sorted(names):
            path = os.path.join(root, name)
            if not os.path.islink(path):
                with open(path, "rb") as file:
                    files.append((os.path.relpath(path, case_dir), file.read()))
    return sorted(files)

