"""The output directory of a campaign, held for the campaign's whole run.

A campaign locks its output directory (an flock on the directory itself) from its start to its
end, so that a second campaign into it is refused at once instead of mixing its rows into
cases.csv. While its results are being written the directory holds the file UNFINISHED, naming
the process and its start; the file goes once every result is written, so that a campaign that
ended early (a signal, an error, a kill) is recognised as such by the next one.
"""

import contextlib
import fcntl
import os
import shutil
import time

from .. import files

UNFINISHED = "UNFINISHED"


class FolderError(Exception):
    """An output directory that a campaign cannot take; the message names it and why."""


@contextlib.contextmanager
def naming(path):
    """An OSError inside that names no file (a write on a full disk) names path."""
    try:
        yield
    except OSError as error:
        if error.filename is None:
            raise OSError(error.errno, error.strerror, path) from None
        raise


class OutputFolder:
    """The output directory, made if missing and locked; release() unlocks it and removes it
    again if it was made here and nothing was written into it."""

    def __init__(self, path):
        self.path = path
        if os.path.islink(path):
            raise FolderError(f"output directory {path} is a symbolic link (to "
                              f"{os.readlink(path)}), which is not followed: give the "
                              f"directory itself")
        if os.path.lexists(path) and not os.path.isdir(path):
            raise FolderError(f"output directory {path} exists and is not a directory")
        self.made = not os.path.exists(path)
        try:
            os.makedirs(path, exist_ok=True)
            self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as error:
            raise FolderError(f"output directory {path}: {error.strerror}") from None
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            holder = self.unfinished()
            raise FolderError(f"output directory {path} is in use by another campaign"
                              f"{f' ({holder})' if holder else ''}: wait for it to end, or "
                              f"give another --output") from None

    def unfinished(self):
        """What UNFINISHED says of the campaign that left it ("process 12, started ..."), or
        None when the directory has none."""
        try:
            text = files.read_text(os.path.join(self.path, UNFINISHED), errors="replace")
            return text.partition("\n")[0].strip() or "a campaign"
        except OSError:
            return None

    def clear(self):
        """Removes everything in the directory (--force), keeping the directory and its lock."""
        for entry in os.scandir(self.path):
            if entry.is_dir(follow_symlinks=False):
                shutil.rmtree(entry.path)
            else:
                os.unlink(entry.path)

    def start(self):
        """Marks the directory unfinished, before the first result is written."""
        with files.writing(os.path.join(self.path, UNFINISHED)) as file:
            file.write(f"process {os.getpid()}, started "
                       f"{time.strftime('%Y-%m-%d %H:%M:%S %z')}\n"
                       "The campaign that writes into this directory has not finished: its "
                       "results are incomplete.\n")

    def finish(self):
        """Every result is written."""
        os.unlink(os.path.join(self.path, UNFINISHED))

    def release(self):
        os.close(self.fd)
        if self.made:
            with contextlib.suppress(OSError):  # not empty: it holds results
                os.rmdir(self.path)
