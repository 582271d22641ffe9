"""What the package's commands share: a parser that answers --help and --version, and the way a
command ends: status 0; one line on standard error and status 1 for an error it reports; the
usage and status 2 for a command line it cannot take (argparse's own)."""

import argparse
import sys

from ._program import VERSION


class CommandError(Exception):
    """An error a command reports in one line, naming what failed, with exit status 1."""


def parser(program, description, **options):
    """An argument parser for the command `program` with --help and --version; `options` go to
    argparse.ArgumentParser (epilog, formatter_class)."""
    result = argparse.ArgumentParser(prog=program, description=description, **options)
    result.add_argument("--version", action="version", version=f"{program} {VERSION}")
    return result


def run(parser, body, argv):
    """Parses argv and runs body(args) (args.program: the command's name); returns the exit
    status."""
    args = parser.parse_args(argv)
    args.program = parser.prog
    try:
        body(args)
    except CommandError as error:
        print(f"{parser.prog}: {error}", file=sys.stderr)
        return 1
    return 0
