"""quorvane-plot: figures of a quorvane run, one per topic, as PNG (and SVG with --svg).

RUN_DIR is the run's working directory (whose output/ holds the summary and trajectory files) or
that output directory itself. Figures go beside the trajectory files unless --out-dir says where.
"""

import pathlib
import sys

from .. import command
from .. import plot as plots
from .. import run as runs
from ..earth.coast import land


def main(argv=None):
    parser = command.parser(
        "quorvane-plot",
        "Draw the figures of a quorvane run: altitude, downrange and inertial velocity; altitude "
        "against downrange over the ascent; dynamic pressure and "
        "Mach number; body-axis acceleration; mass and thrust; ground track on a world map; "
        "the descent under the parachutes of a run that opens any.")
    runs.add_run_arguments(parser)
    parser.add_argument("-o", "--out-dir", type=pathlib.Path,
                        help="where to write the figures (default: beside the trajectory files)")
    parser.add_argument("--svg", action="store_true", help="write SVG files as well as PNG")
    return command.run(parser, draw, argv)


def draw(args):
    """Draws and writes the figures of the run."""
    run = runs.open_run(args.program, args.run_dir, args.name)
    if land() is None:
        print(f"{args.program}: no coastlines (python3-geopandas and python3-pyshp install "
              f"them): the ground track is drawn on the graticule alone", file=sys.stderr)
    for path in plots.write_figures(run, args.out_dir or runs.output_dir(run), args.svg):
        print(path)
