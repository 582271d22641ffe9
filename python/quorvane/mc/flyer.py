"""Cases flown in process: the vehicle loaded once per worker and flown by quorvane.Vehicle with
each case's values put in, without files, table copies or a program run per case.

A flight in progress cannot be interrupted, so the vehicle flies in a child process of the
worker, forked once and kept for case after case. The worker hands it batches of cases and
waits with each case's timeout and the campaign's stop in view: a case that outlives its
timeout, or that ends the child (a crash), is a failed case as it is for a program run, and the
cases it was handed with go to a fresh child. A kept case is flown by the program, which writes
its files.
"""

import contextlib
import math
import mmap
import multiprocessing
import os
import pickle
import select
import signal
import struct
import time
import traceback
from collections import deque

from .. import simulator
from . import outcome, stopping
from .runner import POLL, Batch, ProgramRunner, failure


def fly_case(vehicle, setup, index, values):
    """The result of one case (index None: the base file undispersed, values None) flown by a
    quorvane.Vehicle: what its run summary states, as for a run of the program."""
    overrides = None if values is None else {d.path: d.parameter(v)
                                             for d, v in zip(setup.dispersions, values)}
    start = time.perf_counter()
    # The load's warnings are those of the base file, shown once with its own flight.
    quiet = simulator.quiet_loads() if index is not None else contextlib.nullcontext()
    try:
        with quiet:
            summary = vehicle.fly(overrides, rows=False).summary
    except simulator.SimulationError as error:
        if error.run is None:  # the vehicle did not load: the program's ERROR line
            return outcome.failed(index, values, 1, str(error).splitlines()[0])
        summary = error.run.summary
    result = outcome.from_summary(summary, index, values, setup.flights, setup.last_stage)
    result.processing_ms = (time.perf_counter() - start) * 1e3
    return result


# What woke a worker waiting for its child's results.
RUNG, GONE, DUE = "rung", "gone", "due"


class VehicleRunner:
    """Runs cases of one campaign in process; the same interface as ProgramRunner.

    The child is handed cases in batches (hand), several at a time, and the next batch while it
    flies one, so that it goes straight on. It sends each case's result as soon as it is flown,
    but rings this process (a byte on a pipe of its own) only once a batch is done: this process
    wakes once per batch rather than per case, and takes the results that have come at least
    every POLL seconds meanwhile (collect), so that a case's result never waits for the rest of
    its batch. The child draws each case's values itself and notes in a shared record which case
    it flies and since when: a case that outlives its timeout, or that ends the child (a crash),
    is told from the cases flown with it and fails alone, as it does for a program run; the
    cases handed after it go to a fresh child.

    relay: results are returned as a Batch of the bytes of their pickles, as the child sent
    them, for a worker that only passes results on (the coordinator unpickles them): a worker
    then never unpickles and pickles again what its child flew.
    """

    def __init__(self, setup, work_dir, table_dir, meanwhile=None, relay=False):
        self.setup = setup
        self.meanwhile = meanwhile
        self.relay = relay
        self.vehicle = simulator.Vehicle(setup.base, workdir=table_dir)
        self.program = ProgramRunner(setup, work_dir, table_dir, meanwhile) \
            if setup.exe is not None else None
        self.child = None  # (process id, connection, doorbell's end) of the child that flies
        self.flying = None  # the child's record of the case it flies (Flying)
        self.batches = deque()  # the cases handed to the child whose results have not come
        self.started = 0  # cases handed to the child before those
        self.done = []  # results ready without the child: kept and unflown cases
        self.results = {}  # {index: CaseResult} collected ahead of run's asking for it

    @property
    def handed(self):
        """The batches handed to the child and not yet done."""
        return len(self.batches)

    @property
    def busy(self):
        """Whether results are still to come of the cases handed."""
        return bool(self.batches or self.done)

    def hand(self, indices):
        """Hands cases to be flown; collect returns their results. A kept case is flown by the
        program at once; the rest go to the child as one batch."""
        batch = []
        for index in indices:
            if index in self.setup.keep:
                values, unflown = self.setup.draw(index)
                self.done.append(unflown or self.program.run(index))
            else:
                batch.append(index)
        if batch:
            if self.child is None:
                self._start_child()
            self._send(batch)

    def collect(self):
        """Results of the cases handed, in a list: the kept ones ready, else those of the
        child's oldest batch that have come once it is done, or POLL seconds on (as one Batch,
        with relay), or the one case of it that timed out or crashed."""
        if self.done:
            done, self.done = self.done, []
            return done
        flown, failed = self._receive()
        results = [] if not flown else [Batch(flown)] if self.relay else \
            [pickle.loads(data) for data in flown]
        return results + ([failed] if failed else [])

    def run(self, index):
        """Flies case index (None: the base file undispersed) and returns its CaseResult, with
        the results of the cases handed before it kept for their own asking."""
        if index in self.results:
            return self.results.pop(index)
        if index is not None and index in self.setup.keep:
            values, unflown = self.setup.draw(index)
            return unflown or self.program.run(index)
        if not any(index in batch for batch in self.batches):
            self.hand([index])
        while True:
            flown, failed = self._receive()
            for result in [pickle.loads(data) for data in flown] + ([failed] if failed else []):
                self.results[result.index] = result
            if index in self.results:
                return self.results.pop(index)

    def close(self):
        if self.child is not None:
            with contextlib.suppress(OSError):  # a child that is gone already
                self.child[1].send(None)
            self._end_child(kill=False)
        if self.program is not None:
            self.program.close()

    def _send(self, batch):
        self.child[1].send(batch)
        self.batches.append(list(batch))

    def _receive(self):
        """([bytes of each result that came, in order], None) of the child's oldest batches;
        or (those, the failed result of the case that timed out or ended the child)."""
        try:
            woken = self._wait()
        except BaseException:
            self._end_child(kill=True)
            raise
        if woken in (RUNG, DUE):
            return self._take(), None
        if woken == GONE:  # by a crash: its results up to the crash have come
            flown = self._take()
            status = self._end_child(kill=False)
            if not self.batches:  # between cases, with every result sent: no case is lost
                return flown, None
            return flown, self._lost(lambda index, values: outcome.failed(
                index, values, status, failure(b"", b"", status)))
        # The case of sequence number `woken` outlived its timeout, unless its result came
        # meanwhile: no more come once the child is killed.
        os.kill(self.child[0], signal.SIGKILL)
        flown = self._take()
        self._end_child(kill=False)
        if self.started > woken:
            self._hand_again()
            return flown, None
        return flown, self._lost(self.setup.timed_out)

    def _take(self):
        """The bytes of the results that have come, in order; a batch whose results have all
        come is done."""
        connection = self.child[1]
        flown = []
        while self.batches and connection.poll():
            try:
                message = connection.recv_bytes()
            except (EOFError, ConnectionResetError):  # the child is gone
                break
            if message[:1] == FATAL:
                raise RuntimeError(f"the process that flies the cases failed:\n"
                                   f"{message[1:].decode(errors='replace')}")
            flown.append(message[1:])
            self.started += 1
            self.batches[0].pop(0)
            if not self.batches[0]:
                self.batches.popleft()
        return flown

    def _wait(self):
        """RUNG once the child has rung (a batch done), GONE once it has ended, DUE when POLL
        seconds have passed and results have come; else the sequence number of the case that
        outlived its timeout. meanwhile is called every POLL seconds."""
        timeout = self.setup.timeout
        doorbell = self.child[2]
        poller = select.poll()  # not select: a worker among hundreds has descriptors beyond 1024
        poller.register(doorbell, select.POLLIN)
        since_poll = time.monotonic()
        while True:
            wait = max(since_poll + POLL - time.monotonic(), 0.0)
            if timeout is not None:
                number, since = self.flying.case()
                if since is not None:  # the case flies: until its deadline at most
                    left = max(since + timeout - time.monotonic(), 0.0)
                    if not left:
                        return number
                    wait = min(wait, left)
            if poller.poll(math.ceil(wait * 1000)):
                return RUNG if os.read(doorbell, 4096) else GONE
            if time.monotonic() >= since_poll + POLL:
                if self.meanwhile:
                    self.meanwhile()
                if self.child[1].poll():
                    return DUE
                since_poll = time.monotonic()

    def _lost(self, failed):
        """The failed result of the case the child was flying when it went (the first whose
        result has not come); the cases handed after it go to a fresh child, in order."""
        index = self.batches[0].pop(0)
        self._hand_again()
        values = None if index is None else self.setup.sample(index)
        return failed(index, values)

    def _hand_again(self):
        """Hands the cases whose results have not come to a fresh child, as one batch."""
        indices = [index for batch in self.batches for index in batch]
        self.batches.clear()
        if indices:
            self._start_child()
            self._send(indices)

    def _start_child(self):
        parent, child = multiprocessing.Pipe()
        ring, rung = os.pipe()[::-1]
        flying = Flying()
        worker = os.getpid()
        pid = os.fork()
        if pid == 0:  # never returns: ends by os._exit, past the parent's clean-up and MPI's
            # A flight in progress reads no pipe: the worker's end must end it.
            stopping.end_with_parent(worker, signal.SIGKILL)
            # Only its own ends of the pipes: the worker's links (to the coordinator, to MPI)
            # are not held open by a process that never uses them.
            kept = sorted((child.fileno(), ring))
            os.closerange(3, kept[0])
            os.closerange(kept[0] + 1, kept[1])
            os.closerange(kept[1] + 1, os.sysconf("SC_OPEN_MAX"))
            _child(child, ring, self.vehicle, self.setup, flying)
        child.close()
        os.close(ring)
        self.child = pid, parent, rung
        self.flying = flying
        self.started = 0

    def _end_child(self, kill):
        """Ends the child (at once with kill) and returns its exit status, minus the signal
        that ended it."""
        pid, connection, doorbell = self.child
        self.child = None
        if kill:
            os.kill(pid, signal.SIGKILL)  # still our unreaped child: its number is not reused
        connection.close()
        os.close(doorbell)
        _, status = os.waitpid(pid, 0)
        self.flying.close()
        return os.waitstatus_to_exitcode(status)


class Flying:
    """Which case a child flies and since when, in memory it shares with its worker: the child
    writes it at the start and the end of each case, without a system call, and the worker reads
    it when it has to know (a timeout due, the child gone)."""

    LAYOUT = struct.Struct("qqd")  # the cases started, whether one flies now, since [s]

    def __init__(self):
        self.memory = mmap.mmap(-1, self.LAYOUT.size)  # shared with the child forked after

    def start(self, number):
        self.LAYOUT.pack_into(self.memory, 0, number, 1, time.monotonic())

    def end(self, number):
        self.LAYOUT.pack_into(self.memory, 0, number, 0, 0.0)

    def _read(self):
        # Read until two readings agree: the child may be writing it meanwhile.
        state = self.memory[:]
        while (again := self.memory[:]) != state:
            state = again
        return self.LAYOUT.unpack(state)

    def number(self):
        """The sequence number of the case started last (0: the first of the child's)."""
        return self._read()[0] - 1

    def case(self):
        """(sequence number, start [s] monotonic) of the case in flight, or (None, None)
        between cases."""
        started, flies, since = self._read()
        return (started - 1, since) if flies else (None, None)

    def close(self):
        self.memory.close()


# The child's messages: a kind byte, then a pickled CaseResult or a traceback's text.
RESULT, FATAL = b"R", b"F"


def _child(connection, ring, vehicle, setup, flying):
    # Ctrl-C reaches the whole process group and a stop comes through the worker, which kills
    # this process; SIGTERM aimed at it alone ends it like a crash.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    status = 0
    started = 0
    try:
        while (batch := connection.recv()) is not None:
            for index in batch:
                started += 1
                flying.start(started)
                if index is None:
                    result = fly_case(vehicle, setup, None, None)
                else:
                    values, unflown = setup.draw(index)
                    result = unflown or fly_case(vehicle, setup, index, values)
                flying.end(started)
                connection.send_bytes(RESULT + pickle.dumps(result, pickle.HIGHEST_PROTOCOL))
            os.write(ring, b".")  # the batch is done: the worker's one wake for it
    except EOFError:  # the worker is gone
        pass
    except BaseException:
        status = 1
        try:
            connection.send_bytes(FATAL + traceback.format_exc().encode())
        except OSError:
            pass
    os._exit(status)
