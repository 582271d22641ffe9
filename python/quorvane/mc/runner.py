"""What every way of flying a campaign's cases shares (the set-up sent to every worker, the values
of a case), and one of those ways: a case flown by the program as a process of its own, in a
directory of its own, with the result its run summary states. quorvane-mc flies kept cases this
way (the program writes their files) and, with --engine program, every case.

A case directory holds the case's parameter file, links to the base file's tables and an output
directory. A case that is not kept is flown with --no-trajectory, so the simulator writes its
summary only; every file is real for a case that is kept. The run's summary file gives the result.
The directory is removed when the case is done.
"""

import contextlib
import copy
import json
import math
import os
import re
import select
import shutil
import signal
import sys
import time
from collections import deque
from dataclasses import dataclass

from .. import summary as summaries
from ..trajectory import RunError
from . import outcome
from .campaign import last_stage
from .sampling import case_values
from .stopping import SIGNALS

CONSOLE = "console.txt"
ERRORS = "errors.txt"
PARAMETERS = "param.json"


@dataclass
class Setup:
    """What a process needs to run cases of a campaign; sent whole to every cluster rank."""

    engine: str  # "in-process" or "program"
    exe: str  # the simulator executable, or None where no case needs it
    base: dict  # the base parameter file, parsed
    seed: int
    dispersions: list
    tables: list  # table file names relative to the table directory
    flights: list
    run_name: str
    timeout: float  # [s] or None
    keep: object  # the indices of the cases whose files are kept (a container)

    @property
    def last_stage(self):
        return last_stage(self.flights)

    @classmethod
    def of(cls, campaign, engine, exe, keep):
        return cls(engine, exe, campaign.base, campaign.seed, campaign.dispersions,
                   campaign.tables, campaign.flights, campaign.run_name, campaign.timeout, keep)

    def draw(self, index):
        """(values, None) of case index, or (values, the failed result) when a value drawn is
        not a finite number: such a case is not flown."""
        values = self.sample(index)
        for d, value in zip(self.dispersions, values):
            if not (isinstance(value, str) or math.isfinite(value)):
                return values, outcome.failed(index, values, None, f"ERROR: {d.label}: the "
                                              f"value drawn, {value!r}, is not a finite number; "
                                              f"the case was not run")
        return values, None

    def sample(self, index):
        """The values drawn for case index, one per dispersion."""
        return case_values(self.seed, index, self.dispersions)

    def timed_out(self, index, values):
        return outcome.failed(index, values, -signal.SIGKILL,
                              f"timeout: killed after {self.timeout:g} s")


@dataclass
class Batch:
    """Results of cases as the bytes of their pickles, relayed as they are by a worker to the
    coordinator, which alone unpickles them."""

    results: list  # bytes

    @property
    def count(self):
        return len(self.results)


class CaseRanges:
    """Case indices given as ranges ("3,7,10-12"), held as ranges however many they span."""

    def __init__(self, ranges):
        self.ranges = tuple(ranges)  # (first, last) pairs, both included

    def __contains__(self, index):
        return index is not None and any(low <= index <= high for low, high in self.ranges)


class ProgramRunner:
    """Runs cases of one campaign by the program, one at a time, under a work directory of this
    process.

    Single-threaded by design: a case is started from inside its own directory (the simulator
    opens its tables and output relative to the working directory), so this process changes its
    working directory for the moment of the spawn and back. A stop (stopping.Stopped, raised by a
    signal, or by the meanwhile callback while a case runs) kills the case's process and removes
    its directory.
    """

    def __init__(self, setup, work_dir, table_dir, meanwhile=None):
        self.setup = setup
        self.meanwhile = meanwhile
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
        self.summary_file = os.path.join("output", f"{setup.run_name}{summaries.SUFFIX}")
        self.exe = setup.exe
        self.home = os.open(".", os.O_RDONLY)
        self.queue = deque()  # the cases handed, to be run

    @property
    def handed(self):
        """The batches handed and not yet collected; each case is a batch here."""
        return len(self.queue)

    @property
    def busy(self):
        return bool(self.queue)

    def hand(self, indices):
        """Hands cases to be run, one at a time as collect asks."""
        self.queue.extend(indices)

    def collect(self):
        """The result of the oldest case handed, run now, in a list."""
        return [self.run(self.queue.popleft())]

    def run(self, index):
        """Runs case index (None: the base file undispersed) and returns its CaseResult."""
        if index is None:
            values, name = self.base_values, "base"
        else:
            values, unflown = self.setup.draw(index)
            if unflown:
                return unflown
            name = f"case_{index}"
        keep = index in self.setup.keep
        case_dir = os.path.join(self.work_dir, name)
        os.mkdir(case_dir)
        try:
            self._prepare(case_dir, values, keep)
            status = self._spawn_and_wait(case_dir, keep)
            if index is None:  # the load's warnings, once per campaign: those of the base file
                for line in _lines(_read(os.path.join(case_dir, ERRORS))):
                    if line.startswith("warning: "):
                        print(line, file=sys.stderr)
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
        os.mkdir(os.path.join(case_dir, "output"))
        for d, (node, key), value in zip(self.setup.dispersions, self.slots, values):
            node[key] = d.parameter(value)
        with open(os.path.join(case_dir, PARAMETERS), "w", encoding="utf-8") as file:
            file.write(json.dumps(self.doc, ensure_ascii=False, allow_nan=False))

    def _spawn_and_wait(self, case_dir, keep):
        """The case's exit status (minus the signal that killed it), or None after a timeout."""
        actions = [
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, CONSOLE, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
            (os.POSIX_SPAWN_OPEN, 2, ERRORS, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        ]
        # A stop signal waits until the process is known, so that it is never left running; the
        # simulator starts with the signal mask and the default handling of those signals.
        pidfd = None
        before = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        try:
            os.chdir(case_dir)
            try:
                arguments = [self.exe, PARAMETERS] + ([] if keep else ["--no-trajectory"])
                pid = os.posix_spawn(self.exe, arguments, os.environ,
                                     file_actions=actions, setsigmask=before, setsigdef=SIGNALS)
                pidfd = os.pidfd_open(pid)
            finally:
                os.fchdir(self.home)
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
            if wait_readable(pidfd, self.setup.timeout, self.meanwhile):
                _, wait_status = os.waitpid(pid, 0)
                return os.waitstatus_to_exitcode(wait_status)
            _kill(pidfd, pid)
            return None
        except BaseException:
            if pidfd is not None:
                _kill(pidfd, pid)
            raise
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, before)
            if pidfd is not None:
                os.close(pidfd)

    def _result(self, case_dir, index, values, status):
        if status is None:
            return self.setup.timed_out(index, values)
        path = os.path.join(case_dir, self.summary_file)
        summary, problem = None, None
        if os.path.exists(path):
            try:
                summary = summaries.load(path)
            except RunError as error:
                problem = f"ERROR: {str(error).replace(case_dir + os.sep, '')}"
        if summary is not None and (status == 0 or summary["status"] != "ok"):
            result = outcome.from_summary(summary, index, values, self.setup.flights,
                                          self.setup.last_stage)
            if status != 0:  # the summary's error, with the exit status it ended in
                result.status = status
            return result
        if status == 0:  # exit 0 without a summary to show for it: a failure all the same
            return outcome.failed(index, values, 1, problem or
                                  f"ERROR: the run wrote no summary file ({self.summary_file})")
        console = _read(os.path.join(case_dir, CONSOLE))
        errors = _read(os.path.join(case_dir, ERRORS))
        return outcome.failed(index, values, status, failure(console, errors, status))


POLL = 0.05  # [s] between calls of meanwhile while a case runs


def wait_readable(fd, timeout, meanwhile):
    """Whether fd became readable (a process ended, a result came) within timeout [s] (None:
    no limit); meanwhile, when given, is called every POLL seconds while it waits."""
    deadline = None if timeout is None else time.monotonic() + timeout
    # poll, not select: a worker among hundreds has descriptors beyond select's 1024.
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while True:
        wait = POLL if meanwhile else None
        if deadline is not None:
            left = max(deadline - time.monotonic(), 0.0)
            wait = left if wait is None else min(wait, left)
        if poller.poll(None if wait is None else math.ceil(wait * 1000)):
            return True
        if deadline is not None and time.monotonic() >= deadline:
            return False
        if meanwhile:
            meanwhile()


def _kill(pidfd, pid):
    """Ends a case's process and reaps it; through its pidfd, so that no other process that
    might have its number since is hit."""
    with contextlib.suppress(ProcessLookupError):
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    with contextlib.suppress(ChildProcessError):
        os.waitpid(pid, 0)


def failure(console, errors, status):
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
    return f"exit status {status}"


def _lines(text):
    """Non-empty lines of console text; the progress line's carriage returns split lines too."""
    return [line.strip().decode(errors="replace") for line in re.split(rb"[\r\n]", text)
            if line.strip()]


def _read(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return b""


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

