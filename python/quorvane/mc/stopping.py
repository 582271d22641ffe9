"""Stopping a campaign on SIGTERM or SIGINT.

The signal becomes an exception, Stopped, raised wherever the process is, so that every level
cleans up on its way out: a case's simulator is killed, case and work directories are removed,
cases.csv is closed after a whole row, and the coordinator stops its workers before it exits.
"""

import contextlib
import ctypes
import os
import signal

SIGNALS = (signal.SIGTERM, signal.SIGINT)


class Stopped(BaseException):
    """A stop asked for by a signal. Not an Exception, so that no handler of errors takes it
    for one."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.note = ""  # what the campaign left behind, for the closing line

    @property
    def exit_status(self):
        """The status of a program ended by the signal, as shells report it."""
        return 128 + self.signum


def _raise_stopped(signum, frame):
    # The first signal stops; the clean-up it starts is not cut short by a second one.
    for s in SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    raise Stopped(signum)


@contextlib.contextmanager
def on_signals(signals=SIGNALS):
    """SIGTERM and SIGINT (or the signals given) raise Stopped while inside; the handlers of
    before are restored on leaving."""
    before = {s: signal.signal(s, _raise_stopped) for s in signals}
    try:
        yield
    finally:
        for s, handler in before.items():
            signal.signal(s, handler)


PR_SET_PDEATHSIG = 1  # prctl(2) option of Linux


def end_with_parent(parent_pid, signum=signal.SIGTERM):
    """Has the system send signum to this process (a forked worker) when its parent ends, by a
    kill that leaves it no time to stop its workers as well; a parent that ended before the
    request is answered at once."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signum, 0, 0, 0)
    if os.getppid() != parent_pid:
        os.kill(os.getpid(), signum)
