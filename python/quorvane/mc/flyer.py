"""Cases flown in process: the vehicle loaded once per worker and flown by quorvane.Vehicle with
each case's values put in, without files, table copies or a program run per case.

A flight in progress cannot be interrupted, so the vehicle flies in a child process of the
worker, forked once and kept for case after case. The worker hands it one case at a time and
waits with the case's timeout and the campaign's stop in view: a case that outlives its timeout,
or that ends the child (a crash), is a failed case as it is for a program run, and the next case
gets a fresh child. A kept case is flown by the program, which writes its files.
"""

import contextlib
import multiprocessing
import os
import pickle
import signal
import time
import traceback

from .. import simulator
from . import outcome, stopping
from .runner import ProgramRunner, failure, wait_readable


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


class VehicleRunner:
    """Runs cases of one campaign in process, one at a time; the same interface as
    ProgramRunner.

    The child is handed the following case together with the current one, so that it goes on to
    the next flight without waiting for this process to read a result and send a case.

    relay: a flown case's result is returned as the bytes of its pickle, as the child sent them,
    for a worker that only passes results on (the coordinator unpickles them): a worker then
    never unpickles and pickles again what its child flew.
    """

    def __init__(self, setup, work_dir, table_dir, meanwhile=None, relay=False):
        self.setup = setup
        self.meanwhile = meanwhile
        self.relay = relay
        self.vehicle = simulator.Vehicle(setup.base, workdir=table_dir)
        self.program = ProgramRunner(setup, work_dir, table_dir, meanwhile) \
            if setup.exe is not None else None
        self.child = None  # (process id, connection) of the child that flies
        self.pending = {}  # {index: values} of the cases sent to the child, in order
        self.free_since = 0.0  # [s] monotonic: since when the child may be flying pending[0]

    def run(self, index, following=None):
        """Flies case index (None: the base file undispersed) and returns its CaseResult;
        following is the index of the case this runner is asked for next, if known."""
        values = None
        if index in self.pending:  # handed to the child with the case before it
            values = self.pending[index]
        elif index is not None:
            values, unflown = self.setup.draw(index)
            if unflown:
                return unflown
            if index in self.setup.keep:
                return self.program.run(index)
        if self.child is None:
            self._start_child()
        if index not in self.pending:
            self._send(index, values)
        if following is not None and following not in self.pending \
                and following not in self.setup.keep:
            next_values, unflown = self.setup.draw(following)
            if not unflown:
                self._send(following, next_values)
        return self._receive(index, values)

    def close(self):
        if self.child is not None:
            with contextlib.suppress(OSError):  # a child that is gone already
                self.child[1].send(None)
            self._end_child(kill=False)
        if self.program is not None:
            self.program.close()

    def _send(self, index, values):
        if not self.pending:
            self.free_since = time.monotonic()
        self.child[1].send((index, values))
        self.pending[index] = values

    def _receive(self, index, values):
        """The result of case index, the first of those pending."""
        timeout = self.setup.timeout
        connection = self.child[1]
        try:
            ended = wait_readable(connection.fileno(), timeout and timeout - (
                time.monotonic() - self.free_since), self.meanwhile)
        except BaseException:
            self._end_child(kill=True)
            raise
        if not ended:
            del self.pending[index]
            self._end_child(kill=True)
            return self.setup.timed_out(index, values)
        try:
            message = connection.recv_bytes()
        except (EOFError, ConnectionResetError):  # the child is gone, by a crash
            del self.pending[index]
            status = self._end_child(kill=False)
            return outcome.failed(index, values, status, failure(b"", b"", status))
        if message[:1] == FATAL:
            raise RuntimeError(f"the process that flies the cases failed:\n"
                               f"{message[1:].decode(errors='replace')}")
        del self.pending[index]
        self.free_since = time.monotonic()
        return message[1:] if self.relay else pickle.loads(message[1:])

    def _start_child(self):
        parent, child = multiprocessing.Pipe()
        worker = os.getpid()
        pid = os.fork()
        if pid == 0:  # never returns: ends by os._exit, past the parent's clean-up and MPI's
            # A flight in progress reads no pipe: the worker's end must end it.
            stopping.end_with_parent(worker, signal.SIGKILL)
            # Only its own end of the pipe: the worker's links (to the coordinator, to MPI) are
            # not held open by a process that never uses them.
            fd = child.fileno()
            os.closerange(3, fd)
            os.closerange(fd + 1, os.sysconf("SC_OPEN_MAX"))
            _child(child, self.vehicle, self.setup)
        child.close()
        self.child = pid, parent
        # The cases the last child was handed and did not fly go to this one.
        pending, self.pending = self.pending, {}
        for index, values in pending.items():
            self._send(index, values)

    def _end_child(self, kill):
        """Ends the child (at once with kill) and returns its exit status, minus the signal
        that ended it."""
        pid, connection = self.child
        self.child = None
        if kill:
            os.kill(pid, signal.SIGKILL)  # still our unreaped child: its number is not reused
        connection.close()
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status)


# The child's messages: a kind byte, then a pickled CaseResult or a traceback's text.
RESULT, FATAL = b"R", b"F"


def _child(connection, vehicle, setup):
    # Ctrl-C reaches the whole process group and a stop comes through the worker, which kills
    # this process; SIGTERM aimed at it alone ends it like a crash.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    status = 0
    try:
        while (task := connection.recv()) is not None:
            connection.send_bytes(RESULT + pickle.dumps(fly_case(vehicle, setup, *task),
                                                        pickle.HIGHEST_PROTOCOL))
    except EOFError:  # the worker is gone
        pass
    except BaseException:
        status = 1
        try:
            connection.send_bytes(FATAL + traceback.format_exc().encode())
        except OSError:
            pass
    os._exit(status)
