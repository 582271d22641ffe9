"""quorvane-target: the command line."""

import argparse
import os
import pathlib
import sys

from .. import command
from ..values import file_warnings
from . import outputs, problem, solver

USAGE_EPILOG = """\
Exit status: 0 when every goal is within its tolerance and every limit met (with an
objective: and no neighbour of the optimum does better), 1 when not (the closest flight is
still written) or for a problem that cannot be solved, 2 for a usage error.
"""


def arguments(argv):
    parser = command.parser(
        "quorvane-target", "Targeting and optimisation: finds the values of the design "
                           "variables that take the\nvehicle to its goals within its limits, "
                           "by flying it; with an objective, the best\nsuch values (the most "
                           "payload, the highest apogee) and what each active limit costs.",
        epilog=USAGE_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("problem", metavar="PROBLEM.json", help="the problem file")
    parser.add_argument("-j", "--jobs", type=_positive, default=None,
                        help="flights at the same time (default: one per variable, at most the "
                             "cores)")
    parser.add_argument("-o", "--output", metavar="DIR",
                        help="output directory (default: ./NAME_target for PROBLEM NAME.json)")
    parser.add_argument("--max-flights", type=_positive, default=None, metavar="N",
                        help="flights allowed in all, every restart and check included "
                             "(default: 500, an optimisation 20000)")
    parser.add_argument("--starts", type=_positive, default=1, metavar="N",
                        help="an optimisation's starting points: the problem's start values "
                             "and N - 1 spread over the bounds (a Latin hypercube; default: 1)")
    parser.add_argument("--seed", type=int, default=0,
                        help="seed of the random starting points (default: 0)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress lines")
    parser.add_argument("--strict", action="store_true",
                        help="end with an error on a warning of the problem file's load (a key "
                             "given twice)")
    return parser.parse_args(argv)


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text} is below 1")
    return value


def main(argv=None):
    args = arguments(argv)
    output = args.output or f"{pathlib.Path(args.problem).stem}_target"

    def progress(line):
        print(line, file=sys.stderr, flush=True)

    try:
        with file_warnings(args.strict, problem.ProblemError):
            checked = problem.load(args.problem)
        solution = solver.solve(checked, jobs=args.jobs, max_flights=args.max_flights,
                               progress=None if args.quiet else progress, starts=args.starts,
                               seed=args.seed)
        solution.write(output)
    except (problem.ProblemError, outputs.OutputError) as error:
        command.error_line(error)
        return 1
    except KeyboardInterrupt:
        print("ERROR: interrupted; nothing written", file=sys.stderr)
        return 130
    print(outputs.table(solution))
    print(outputs.verdict(solution))
    print(f"results in {os.path.normpath(output)}/")
    return 0 if solution.success else 1
