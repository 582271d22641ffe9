"""What the package's commands share: a parser that answers --help and --version, and the way a
command ends: status 0; one line on standard error beginning "ERROR:" and status 1 for an error
it reports (a file it cannot read, a value it cannot take); "ERROR: <command> failed
unexpectedly: ..." for a fault it did not foresee, never a traceback; the usage and status 2
for a command line it cannot take (argparse's own)."""

import argparse
import os
import sys
import warnings

from ._program import VERSION
from .errors import CommandError, PlainWarning
from .texts import printable

# Exit statuses as a shell reports a command ended by a signal: 128 + SIGINT (Ctrl-C), 128 +
# SIGPIPE (standard output's reader gone), as the simulator's own.
INTERRUPTED = 130
STOPPED_BY_SIGPIPE = 141


def error_line(message):
    """Prints the one line of a command's failure on standard error."""
    print(f"ERROR: {printable(message)}", file=sys.stderr)


def entry(program, call):
    """Runs a command's call() and returns its exit status (0 for None): an expected error
    (a CommandError, an OSError naming its file) is its one ERROR line and status 1, Ctrl-C
    status 130, and any other fault one line "ERROR: <program> failed unexpectedly: ..."; a
    PlainWarning is its line alone, as the simulator prints it, once per command."""
    try:
        with warnings.catch_warnings():
            warnings.showwarning = _plain_warnings(warnings.showwarning)
            return call() or 0
    except BrokenPipeError:  # the reader of standard output went away: `... | head`
        # Nothing more reaches it, also not what the interpreter flushes on its way out.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        error_line("stopped by SIGPIPE")
        return STOPPED_BY_SIGPIPE
    except CommandError as error:
        error_line(error)
    except OSError as error:
        where = f"{error.filename}: " if error.filename else ""
        error_line(f"{where}{error.strerror or error}")
    except KeyboardInterrupt:
        error_line("interrupted")
        return INTERRUPTED
    except Exception as error:  # noqa: BLE001  (a fault not foreseen: still one line)
        error_line(f"{program} failed unexpectedly: {type(error).__name__}: {error}")
    return 1


def _plain_warnings(show):
    """A warnings.showwarning that prints each PlainWarning's line once and hands the others
    to `show`."""
    printed = set()

    def plain(message, category, *place, **options):
        if not issubclass(category, PlainWarning):
            show(message, category, *place, **options)
        elif str(message) not in printed:
            printed.add(str(message))
            print(printable(str(message)), file=sys.stderr)
    return plain


class _Parser(argparse.ArgumentParser):
    """Ends a command line it cannot take as the simulator does: its usage, then one ERROR
    line, exit status 2."""

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(2, f"ERROR: {message}\n")


def parser(program, description, **options):
    """An argument parser for the command `program` with --help and --version; `options` go to
    argparse.ArgumentParser (epilog, formatter_class)."""
    result = _Parser(prog=program, description=description, **options)
    result.add_argument("--version", action="version", version=f"{program} {VERSION}")
    return result


def run(parser, body, argv):
    """Parses argv and runs body(args) (args.program: the command's name); returns the exit
    status, as entry() does."""
    args = parser.parse_args(argv)
    args.program = parser.prog
    return entry(parser.prog, lambda: body(args))
