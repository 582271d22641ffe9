"""quorvane-python: Debian's python3 with this installation's package quorvane on its module
path, so that scripts, `-m` modules and interactive sessions import quorvane under any prefix
without PYTHONPATH set by hand. `--path` prints the directory that holds the package, for a .pth
file of another interpreter."""

import os
import pathlib
import sys

from ._program import VERSION

USAGE = """\
usage: quorvane-python [--path | --version | --help | PYTHON3 ARGUMENTS ...]

Runs {python} with the package quorvane of this installation on its module path: a script
(quorvane-python fly.py), a module (quorvane-python -m pytest), a command (-c) or, with no
argument, an interactive session. Every argument goes to python3.

options:
  --path     print the directory that holds the package (for a .pth file)
  --version  print the version
  --help     print this text
"""


def package_directory():
    """The directory that holds this package quorvane: the one to put on the module path."""
    return str(pathlib.Path(__file__).resolve().parent.parent)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv in (["--help"], ["-h"]):
        print(USAGE.format(python=sys.executable), end="")
        return 0
    if argv == ["--version"]:
        print(f"quorvane-python {VERSION}")
        return 0
    if argv == ["--path"]:
        print(package_directory())
        return 0
    environment = dict(os.environ)
    search = [package_directory()] + [p for p in environment.get("PYTHONPATH", "").split(
        os.pathsep) if p]
    environment["PYTHONPATH"] = os.pathsep.join(search)
    os.execve(sys.executable, [sys.executable, *argv], environment)
