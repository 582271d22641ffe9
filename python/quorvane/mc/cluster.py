"""Spreading cases over workers: local processes on one machine, or the ranks of an MPI job.

Both use one protocol. A worker asks the coordinator for case indices, hands them to its runner
in batches (a batch of short cases flown in process wakes the worker once), and sends the
results back gathered over at most REPORT_EVERY seconds (also while a case runs), so that short
cases do not keep the coordinator reading; it asks ahead, so that it never waits for work and
its runner always has the next batch, and for several short cases at a time, so that the
coordinator's answers stay few. The coordinator hands out indices in order to whoever asks
first (dynamic load balancing) and answers an empty list when none are left. Worker messages
are ("results", results, want, final) and ("fatal", text), the results flown in process
coming as a runner.Batch, the bytes of each result's pickle as the flying process sent it;
the coordinator answers a message whose want is above zero with a list of at most want
indices.

A campaign stopped by a signal stops its workers: local ones by SIGTERM, MPI ranks by a message
on a tag of its own, which a rank watches for while it waits and while a case runs; each answers
("stopped",) once its case and work directories are gone.
"""

import contextlib
import multiprocessing
import multiprocessing.connection
import os
import pickle
import shutil
import signal
import tempfile
import time
import traceback
from collections import deque

from .. import files
from . import stopping
from .runner import Batch, ProgramRunner

TAG_WORK = 1  # worker to coordinator
TAG_TASKS = 2  # coordinator to worker
TAG_STOP = 3  # coordinator to worker: the number of the signal that stopped the campaign
STOP_GRACE = 10.0  # [s] for workers to stop and clean up before they are killed
# A worker's runner holds HANDED batches of cases, each as many as fly in BATCH seconds, up to
# MAX_BATCH. The worker asks for more once it holds less than a batch beyond them, up to RESERVE
# batches (at least AHEAD cases) in one answer, so that a whole batch is there when one is done:
# the answer has the time of a batch to come.
AHEAD = 2
HANDED = 2
RESERVE = 2
BATCH = 0.01  # [s]
MAX_BATCH = 16
REPORT_EVERY = 0.05  # [s] the longest a result waits to be sent
# The workers and their flights run at the coordinator's niceness: with a batch's cases and the
# next batch in hand, a worker no longer waits on the coordinator's answer between cases, and a
# niceness of their own would hand the flights' processors to any other work on the machine.


class WorkerError(Exception):
    """A worker that stopped or failed outside any case; the campaign cannot go on."""


def make_runner(setup, work_dir, table_dir, meanwhile=None, relay=False):
    """What flies a worker's cases, by the set-up's engine; meanwhile is called every POLL
    seconds while a case runs. relay: results may come as a runner.Batch, the bytes of their
    pickle (a worker's, which passes them on to coordinate)."""
    if setup.engine == "program":
        return ProgramRunner(setup, work_dir, table_dir, meanwhile)
    from .flyer import VehicleRunner  # the binding, loaded only where cases fly in process
    return VehicleRunner(setup, work_dir, table_dir, meanwhile, relay)


class Results:
    """A worker's results not sent yet: they go with its next request for cases, or once the
    oldest is REPORT_EVERY old (send_due, also called while a case runs)."""

    def __init__(self, link):
        self.link = link
        self.held = []
        self.since = 0.0

    def add(self, result):
        if not self.held:
            self.since = time.monotonic()
        self.held.append(result)

    def send(self, want=0, final=False):
        self.link.send(("results", self.held, want, final))
        self.held = []

    def send_due(self):
        if self.held and time.monotonic() - self.since >= REPORT_EVERY:
            self.send()


def worker_loop(results, runner):
    """A worker's life: ask, run, report, until the coordinator has no more cases."""
    link = results.link
    try:
        results.send(AHEAD + 1)
        queue = deque(link.recv())
        more = bool(queue)
        size, flown, start = 1, 0, time.monotonic()
        while queue or runner.busy:
            # The runner holds a second batch while it flies one, so that it never waits for
            # this process between them; a batch is whole unless no more cases come.
            while queue and runner.handed < HANDED and (
                    len(queue) >= size or not more or not runner.busy):
                runner.hand([queue.popleft() for _ in range(min(size, len(queue)))])
            # With less than a batch in reserve beyond them, ask for more (and report) while
            # they fly, in one answer.
            want = max(AHEAD, RESERVE * size) - len(queue) if more and len(queue) < size else 0
            if want:
                results.send(want)
            else:
                results.send_due()
            for result in runner.collect():
                results.add(result)
                flown += result.count if isinstance(result, Batch) else 1
            # A batch of as many cases as fly in BATCH seconds.
            size = max(1, min(MAX_BATCH, int(BATCH * flown / (time.monotonic() - start))))
            if want:
                tasks = link.recv()
                queue.extend(tasks)
                more = bool(tasks)
        results.send(final=True)
    except Exception:  # reported to the coordinator, which stops the campaign
        link.send(("fatal", traceback.format_exc()))


def coordinate(hub, end, on_result, on_idle):
    """Hands out case indices 0 .. end() - 1 and passes every result to on_result, until every
    worker has sent its final message; end() may fall as results come. on_idle is called at
    least every 0.2 s."""
    next_index = 0
    finished = 0
    while finished < hub.workers:
        received = hub.receive(0.2)
        if received is None:
            on_idle()
            continue
        source, message = received
        if message[0] == "fatal":
            raise WorkerError(f"{hub.worker_name(source)} failed:\n{message[1].rstrip()}")
        if message[0] == "stopped":  # a worker stopped by a signal of its own stops them all
            raise stopping.Stopped(message[1])
        _, results, want, final = message
        for result in results:
            if isinstance(result, Batch):  # as the child that flew them pickled them
                for flown in result.results:
                    on_result(pickle.loads(flown))
            else:
                on_result(result)
        if want:
            # Near the end, no worker takes more than its share of the cases left, so that
            # they all end together.
            left = end() - next_index
            count = max(min(want, -(-left // hub.workers)), 0)
            hub.send(source, list(range(next_index, next_index + count)))
            next_index += count
        finished += final
        on_idle()


# --- Local processes -------------------------------------------------------------------------

class _PipeLink:
    def __init__(self, connection):
        self.connection = connection

    def send(self, message):
        self.connection.send(message)

    def recv(self):
        return self.connection.recv()


def _local_worker(setup, work_dir, table_dir, connection, coordinator):
    # Ctrl-C reaches the whole process group; the coordinator alone decides what happens, and
    # stops its workers by SIGTERM. A coordinator killed outright stops them by SIGTERM too.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    stopping.end_with_parent(coordinator)
    results = Results(_PipeLink(connection))
    runner = make_runner(setup, work_dir, table_dir, results.send_due, relay=True)
    try:
        with stopping.on_signals((signal.SIGTERM,)):
            worker_loop(results, runner)
    except stopping.Stopped as stop:
        # The case's process is ended and its directory removed; a coordinator that did not
        # ask for the stop learns of it, one that is gone left the work directory to its
        # workers.
        if os.getppid() != coordinator:
            shutil.rmtree(work_dir, ignore_errors=True)
        with contextlib.suppress(OSError):
            connection.send(("stopped", stop.signum))
    runner.close()
    connection.close()


class LocalPool:
    """Worker processes on this machine, each with a pipe to the coordinator."""

    def __init__(self, setup, work_dir, table_dir, jobs):
        context = multiprocessing.get_context("fork")
        self.connections = []
        self.processes = []
        try:
            for _ in range(jobs):
                parent, child = context.Pipe()
                self.connections.append(parent)
                process = context.Process(target=_local_worker,
                                          args=(setup, work_dir, table_dir, child, os.getpid()),
                                          daemon=True)
                process.start()
                child.close()
                self.processes.append(process)
        except BaseException:
            self.close(stop=True)
            raise
        self.workers = jobs
        self.listening = list(self.connections)  # workers that have not sent their final word
        self.ready = deque()

    def receive(self, timeout):
        if not self.ready:
            self.ready.extend(multiprocessing.connection.wait(self.listening, timeout))
            if not self.ready:
                return None
        connection = self.ready.popleft()
        source = self.connections.index(connection)
        try:
            message = connection.recv()
        except EOFError:
            raise WorkerError(f"{self.worker_name(source)} ended unexpectedly") from None
        if message[0] != "results" or message[3]:
            self.listening.remove(connection)
        return source, message

    def send(self, source, message):
        self.connections[source].send(message)

    def worker_name(self, source):
        return f"worker {source + 1}"

    def close(self, stop=False):
        """Waits for the workers; with stop, stops them first (each ends its case's process
        and removes its directory), killing any that have not stopped in STOP_GRACE."""
        if stop:
            for process in self.processes:
                if process.is_alive():
                    process.terminate()
        deadline = time.monotonic() + STOP_GRACE
        for process in self.processes:
            process.join(timeout=max(deadline - time.monotonic(), 0.0))
            if process.is_alive():
                process.kill()
                process.join()
        for connection in self.connections:
            connection.close()


# --- MPI ranks -------------------------------------------------------------------------------

def mpi_world():
    """The MPI world communicator when started by mpirun with more than one rank, else None."""
    if not any(k in os.environ for k in ("OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_SIZE")):
        return None
    from mpi4py import MPI
    world = MPI.COMM_WORLD
    return world if world.Get_size() > 1 else None


class MpiHub:
    """The coordinator's side at rank 0; ranks 1 .. R - 1 are the workers.

    Probes and sleeps instead of a blocking receive, which in Open MPI spins a core that the
    workers' cases need.
    """

    def __init__(self, world):
        from mpi4py import MPI
        self.MPI = MPI
        self.world = world
        self.workers = world.Get_size() - 1
        self.shared = False  # whether the ranks have their set-up
        self.finished = set()  # ranks that have sent their final word

    def share_setup(self, setup, table_dir):
        """Sends the set-up and the bytes of every table file to all ranks."""
        tables = {}
        for name in setup.tables:
            tables[name] = files.read_bytes(os.path.join(table_dir, name))
        self.world.bcast((setup, tables), root=0)
        self.shared = True

    def release(self, signum=signal.SIGTERM):
        """Frees every rank when the coordinator ends, however it ends: ranks waiting for the
        set-up get none, ranks still at work are stopped. Whether all are free."""
        if not self.shared:
            self.world.bcast(None, root=0)
            self.shared = True
            return True
        return self.stop(signum)

    def receive(self, timeout):
        status = self.MPI.Status()
        deadline = time.monotonic() + timeout
        while not self.world.iprobe(source=self.MPI.ANY_SOURCE, tag=TAG_WORK, status=status):
            if time.monotonic() > deadline:
                return None
            time.sleep(0.0005)
        source = status.Get_source()
        message = self.world.recv(source=source, tag=TAG_WORK)
        if message[0] != "results" or message[3]:
            self.finished.add(source)
        return source, message

    def stop(self, signum):
        """Asks every rank still working to stop, and waits up to STOP_GRACE for each to say
        it has. Whether all did."""
        working = set(range(1, self.workers + 1)) - self.finished
        if not working:
            return True
        for rank in working:
            self.world.send(signum, dest=rank, tag=TAG_STOP)
        deadline = time.monotonic() + STOP_GRACE
        while working - self.finished and time.monotonic() < deadline:
            self.receive(0.05)  # results that were on their way are dropped
        return not working - self.finished

    def send(self, source, message):
        self.world.send(message, dest=source, tag=TAG_TASKS)

    def worker_name(self, source):
        return f"rank {source}"


class _MpiLink:
    """A rank's side: waits by probing, so that a stop from the coordinator is seen at once."""

    def __init__(self, world):
        self.world = world

    def send(self, message):
        self.world.send(message, dest=0, tag=TAG_WORK)

    def recv(self):
        while not self.world.iprobe(source=0, tag=TAG_TASKS):
            self.poll_stop()
            time.sleep(0.0005)
        return self.world.recv(source=0, tag=TAG_TASKS)

    def poll_stop(self):
        """Raises Stopped once the coordinator has asked this rank to stop."""
        if self.world.iprobe(source=0, tag=TAG_STOP):
            raise stopping.Stopped(self.world.recv(source=0, tag=TAG_STOP))


def mpi_worker(world, temp_root, find_exe):
    """Ranks 1 .. R - 1: receive the set-up, write the tables into a directory of this rank's
    own (no file system is shared with the coordinator), and work. Returns the exit status."""
    link = _MpiLink(world)
    work_dir = runner = None
    try:
        with stopping.on_signals():
            shared = world.bcast(None, root=0)
            if shared is None:
                return 1
            setup, tables = shared
            if setup.exe is not None and not os.access(setup.exe, os.X_OK):
                exe = find_exe()
                if exe is None:
                    link.send(("fatal", f"no simulator executable on this host ({setup.exe} is "
                                        f"not one; set QUORVANE_EXE)"))
                    return 1
                setup.exe = exe
            work_dir = tempfile.mkdtemp(prefix=f"quorvane-mc-rank{world.Get_rank()}-",
                                        dir=temp_root)
            table_dir = os.path.join(work_dir, "tables")
            for name, data in tables.items():
                path = os.path.join(table_dir, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as file:
                    file.write(data)
            results = Results(link)

            def meanwhile():
                link.poll_stop()
                results.send_due()
            runner = make_runner(setup, work_dir, table_dir, meanwhile, relay=True)
            worker_loop(results, runner)
        return 0
    except stopping.Stopped as stop:
        if work_dir is not None:
            shutil.rmtree(work_dir, ignore_errors=True)
        link.send(("stopped", stop.signum))
        return stop.exit_status
    except Exception:  # reported to the coordinator, which stops the campaign
        link.send(("fatal", traceback.format_exc()))
        return 1
    finally:
        if runner is not None:
            runner.close()
        if work_dir is not None:
            shutil.rmtree(work_dir, ignore_errors=True)
