"""Targeting and optimisation: the settings of a vehicle that reach given goals (an orbit, an
apogee, an impact point) within limits, or the best of an objective (the most payload) there,
found by flying it (docs/targeting.md).

    solution = quorvane.target("examples/sounding/apogee_120km.json")
    solution.success, solution.values      # reached?, {variable name: value}
    solution.write("apogee_target")        # solved parameter file, report, tables, figure
"""

from .problem import ProblemError
from .solver import Solution, solve
from . import problem as _problem


def target(problem, workdir=None, output=None, jobs=None, max_flights=None, progress=None,
           starts=1, seed=0):
    """Solves a problem file (a path, or its parsed content as a dict whose base file is
    relative to `workdir`). Flies the finite differences of each iteration on `jobs` threads
    (default: one per variable, at most the cores), at most `max_flights` flights in all, every
    restart and check included (default 500, 20000 for an optimisation), from `starts` starts
    (an optimisation's: its start values and starts - 1 spread over the bounds by `seed`);
    `progress` (e.g. print) receives a line per iteration. Writes the results into `output`
    when given. Returns the Solution, reached or not; raises ProblemError for a problem that
    cannot be solved."""
    solution = solve(_problem.load(problem, workdir), jobs=jobs, max_flights=max_flights,
                     progress=progress, starts=starts, seed=seed)
    if output is not None:
        solution.write(output)
    return solution


__all__ = ["ProblemError", "Solution", "target"]
