"""quorvane-kml: the KML file of a quorvane run (kml.run_document).

RUN_DIR is the run's working directory or its output directory; the KML goes beside the
trajectory files unless -o says where.
"""

import pathlib

from .. import command
from .. import run as runs
from ..kml import run_document
from ..safety import trace as safety_trace
from ..trajectory import RunError


def main(argv=None):
    parser = command.parser(
        "quorvane-kml", "Write a KML file of a quorvane run: each flight's track, the launch site "
                        "and the impact points.")
    runs.add_run_arguments(parser)
    parser.add_argument("-o", "--output", type=pathlib.Path,
                        help="the KML file to write (default: NAME.kml beside the trajectory "
                             "files)")
    return command.run(parser, write_kml, argv)


def write_kml(args):
    """Writes the run's KML file."""
    run = runs.open_run(args.program, args.run_dir, args.name)
    path = args.output or runs.output_dir(run) / f"{run.name}.kml"
    try:
        run_document(run.name, run.flights, safety_trace.drawn_traces(run)).write(path)
    except OSError as error:
        raise RunError(f"{path}: cannot write: {error.strerror}") from None
    print(path)
