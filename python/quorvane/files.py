"""How every tool of the package reads and writes files, as the simulator does its own.

A file is read only when it is a regular file (or a symbolic link to one) no larger than a
limit: it is opened without blocking, so a FIFO, a device such as /dev/zero, a socket or a
directory is refused at once with what it is, never read. A file is written under a fresh name
of this process's own in its directory and renamed onto its path: a regular file there (an
earlier run's, or a hard link to a file elsewhere) is replaced and never written through, and
anything else at the path (a symbolic link, a FIFO, a directory) is refused, so that nothing
outside the output's directory is written and a reader never finds half a file.

Both raise OSError naming the file, so that a caller's handling of a missing file or a full
disk covers these refusals too.
"""

import contextlib
import errno
import io
import itertools
import os
import stat

# [bytes] of a file a person writes (parameter, campaign, problem, zone, motor and profile
# files, tables): far above any real one, far below what fills the memory.
TEXT_LIMIT = 256 << 20
# [bytes] of a file a program writes (trajectory files, run summaries).
DATA_LIMIT = 8 << 30

_made = itertools.count(1)


def kind(mode):
    """What a file that is not a regular file is, as the simulator's messages say it."""
    return ("Is a directory" if stat.S_ISDIR(mode) else
            "Is a FIFO" if stat.S_ISFIFO(mode) else
            "Is a character device" if stat.S_ISCHR(mode) else
            "Is a block device" if stat.S_ISBLK(mode) else
            "Is a socket" if stat.S_ISSOCK(mode) else
            "Is a symbolic link" if stat.S_ISLNK(mode) else
            "Is not a regular file")


def _size(count):
    return f"{count / (1 << 20):.0f} MiB" if count >= 1 << 20 else f"{count} bytes"


def check(path):
    """Refuses a path that is not a regular file, for a reader that opens it itself (a
    library's)."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        raise OSError(error.errno, error.strerror, str(path)) from None
    if not stat.S_ISREG(mode):
        raise OSError(errno.EISDIR if stat.S_ISDIR(mode) else None, kind(mode), str(path))


def open_file(path, limit=TEXT_LIMIT, text=True, encoding="utf-8", errors="strict",
              newline=None):
    """The file at `path`, open for reading, once it is known to be a regular file of at most
    `limit` bytes."""
    path = str(path)
    try:
        # Non-blocking, so that opening a FIFO without a writer returns at once.
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENXIO and stat.S_ISSOCK(os.stat(path).st_mode):
            raise OSError(None, "Is a socket", path) from None
        raise OSError(error.errno, error.strerror, path) from None
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(errno.EISDIR if stat.S_ISDIR(status.st_mode) else None,
                          kind(status.st_mode), path)
        if status.st_size > limit:
            raise OSError(errno.EFBIG, f"{_size(status.st_size)}, more than the "
                                       f"{_size(limit)} such a file may hold", path)
        os.set_blocking(descriptor, True)
        if text:
            return open(descriptor, encoding=encoding, errors=errors, newline=newline,
                        closefd=True)
        return open(descriptor, "rb", closefd=True)
    except BaseException:
        os.close(descriptor)
        raise


def read_bytes(path, limit=TEXT_LIMIT):
    """The content of a regular file of at most `limit` bytes."""
    with open_file(path, limit, text=False) as file:
        data = file.read(limit + 1)
    if len(data) > limit:  # it grew while read
        raise OSError(errno.EFBIG, f"more than the {_size(limit)} such a file may hold",
                      str(path))
    return data


def read_text(path, limit=TEXT_LIMIT, encoding="utf-8", errors="strict"):
    """The text of a regular file of at most `limit` bytes; a UnicodeDecodeError for bytes that
    are not of the encoding."""
    return read_bytes(path, limit).decode(encoding, errors)


class OutputFile(io.RawIOBase):
    """A file being written at `path`: a fresh file of its own until place() (or a close after
    no error) renames it onto the path. Use it in a with block: an error inside removes it,
    and the path keeps what it held."""

    def __init__(self, path):
        super().__init__()
        self.path = str(path)
        try:
            standing = os.lstat(self.path)
        except FileNotFoundError:
            standing = None
        except OSError as error:
            raise OSError(error.errno, error.strerror, self.path) from None
        if standing is not None and not stat.S_ISREG(standing.st_mode):
            what = kind(standing.st_mode)
            if stat.S_ISLNK(standing.st_mode):
                what += f" (to {os.readlink(self.path)})"
            raise OSError(None, f"{what}, not a regular file; it is not written through: "
                                f"remove it or write elsewhere", self.path)
        # A name that nothing can stand at: O_EXCL creates it or fails.
        while True:
            self.temporary = f"{self.path}.tmp{os.getpid()}-{next(_made)}"
            try:
                self.descriptor = os.open(self.temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL
                                          | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
                break
            except FileExistsError:
                continue
            except OSError as error:
                raise OSError(error.errno, error.strerror, self.path) from None
        self.placed = False

    def writable(self):
        return True

    def fileno(self):
        return self.descriptor

    def tell(self):
        return os.lseek(self.descriptor, 0, os.SEEK_CUR)

    def write(self, data):
        view = memoryview(data).cast("B")
        written = 0
        while written < len(view):
            try:
                written += os.write(self.descriptor, view[written:])
            except OSError as error:
                raise OSError(error.errno, error.strerror, self.path) from None
        return written

    def place(self):
        """Puts the file at its path (already, while it is still being written)."""
        if not self.placed:
            try:
                os.rename(self.temporary, self.path)
            except OSError as error:
                self.discard()
                raise OSError(error.errno, error.strerror, self.path) from None
            self.placed = True

    def close(self):
        if self.closed:
            return
        try:
            os.close(self.descriptor)
        except OSError as error:
            super().close()
            self.discard()
            raise OSError(error.errno, error.strerror, self.path) from None
        super().close()
        self.place()

    def discard(self):
        """Closes and removes the file unless it is placed; the path keeps what it held."""
        if not self.closed:
            with contextlib.suppress(OSError):
                os.close(self.descriptor)
            super().close()
        if not self.placed:
            with contextlib.suppress(OSError):
                os.unlink(self.temporary)

    def __exit__(self, error_type, error, traceback):
        if error_type is None:
            self.close()
        else:
            self.discard()


@contextlib.contextmanager
def writing(path, text=True, encoding="utf-8", newline=None):
    """A file object that writes `path` through an OutputFile: put there whole once the block
    ends, and not at all when it ends by an error."""
    with OutputFile(path) as output:
        if text:
            wrapper = io.TextIOWrapper(io.BufferedWriter(output), encoding=encoding,
                                       newline=newline, write_through=True)
        else:
            wrapper = io.BufferedWriter(output)
        yield wrapper
        wrapper.flush()
        wrapper.detach()


def write_bytes(path, data):
    with OutputFile(path) as output:
        output.write(data)


def write_text(path, text, encoding="utf-8"):
    write_bytes(path, text.encode(encoding))


def save_figure(figure, path, **options):
    """Saves a matplotlib figure at `path`, in the format of its suffix."""
    with writing(path, text=False) as file:
        figure.savefig(file, format=os.path.splitext(str(path))[1][1:].lower() or None,
                       **options)
