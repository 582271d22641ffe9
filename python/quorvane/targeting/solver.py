"""Solving a problem: the solvers that steer the variables, on the flights of flights.py.

The variables are scaled to their ranges (0 at the lower bound, 1 at the upper) and the goals to
their tolerances, so that the solvers see numbers of one size whatever the units. Goals alone go
to scipy's least_squares (bounded trust region, 'trf'); goals with limits to SLSQP, which
minimises the sum of the squared goal errors with each limit as an inequality constraint.
"""

import os
import time

import numpy as np

from ..simulator import quiet_loads
from .flights import (SETTLED, SOLVER_TOLERANCE, Flights, OutOfFlights, Settled, Solution,
                      closeness, fly_probes, progress_line)
from .problem import ProblemError

MAX_FLIGHTS = 500  # flights allowed by default: a targeting problem's
MAX_OPTIMISATION_FLIGHTS = 20000  # an optimisation's


def solve(problem, jobs=None, max_flights=None, progress=None, starts=1, seed=0):
    """Steers the problem's variables to its goals within its limits (and, with an objective,
    to the best objective there); returns the Solution with the closest (best) flight found,
    whether or not it reaches them. `progress` receives one line per iteration."""
    jobs = jobs or min(len(problem.variables), len(os.sched_getaffinity(0)))
    if problem.objective is not None:
        from .optimise import optimise
        return optimise(problem, jobs, max_flights or MAX_OPTIMISATION_FLIGHTS, progress, starts,
                        seed)
    max_flights = max_flights or MAX_FLIGHTS
    started = time.monotonic()
    flights = Flights(problem, jobs, max_flights)
    iterates = []
    start = tuple(v.scaled(v.start) for v in problem.variables)
    try:
        first = flights.fly([start])[0]
        if first.failure is not None:
            raise ProblemError(f"{problem.path}: the flight at the start values gives no goal: "
                               f"{first.failure}")
        derivatives = _Derivatives(problem, flights, iterates, progress, first)
        solver = _slsqp if problem.limits else _least_squares
        with quiet_loads():
            stop = "the solver stopped: " + solver(flights, derivatives, start, first)
    except Settled:
        stop = f"every goal within {SETTLED:g} of its tolerance"
    except OutOfFlights:
        stop = f"the {max_flights} flights allowed are flown"
    finally:
        flights.close()
    best = min((t for t in flights.trials if t.failure is None), key=closeness)
    return Solution(problem, best, flights.trials, iterates, stop, time.monotonic() - started,
                    jobs, run=flights.run_of(best))


class _Derivatives:
    """Finite differences at a point: one flight per variable, flown at once, a step into the
    range (backwards at the upper bound, or where the forward flight fails). Each new point is
    an iteration of the solver and gets its progress line."""

    def __init__(self, problem, flights, iterates, progress, first):
        self.flights, self.iterates, self.progress = flights, iterates, progress
        self.steps = [v.step / (v.upper - v.lower) for v in problem.variables]
        self.shapes = ((len(first.residuals), len(self.steps)), (len(first.margins),
                                                                 len(self.steps)))
        self._at = None

    def __call__(self, point):
        """(goal residuals' Jacobian, limit margins' Jacobian) at a point, in scaled units."""
        point = tuple(min(1.0, max(0.0, float(u))) for u in point)
        if self._at is not None and self._at[0] == point:
            return self._at[1]
        centre = self.flights.fly([point])[0]
        goals, limits = np.zeros(self.shapes[0]), np.zeros(self.shapes[1])
        if centre.failure is not None:  # no solver moves to a failed flight; none to move from
            return goals, limits
        self.iterates.append(centre)
        if self.progress:
            self.progress(progress_line(len(self.iterates) - 1, len(self.flights.trials), centre))
        probes, steps = fly_probes(self.flights, point, self.steps)
        for i, (trial, h) in enumerate(zip(probes, steps)):
            if trial.failure is None:  # a variable whose every neighbour fails stays put
                goals[:, i] = (trial.residuals - centre.residuals) / h
                limits[:, i] = (np.array(trial.margins) - np.array(centre.margins)) / h
        self._at = (point, (goals, limits))
        return goals, limits


def _least_squares(flights, derivatives, start, first):
    from scipy.optimize import least_squares

    def residuals(point):
        trial = flights.fly([point])[0]
        # A failed flight has no errors: the trust region shrinks away from it.
        return trial.residuals if trial.failure is None else np.full(len(first.residuals), np.nan)

    result = least_squares(residuals, np.array(start), jac=lambda p: derivatives(p)[0],
                           bounds=(0.0, 1.0), method="trf", x_scale=1.0,
                           ftol=SOLVER_TOLERANCE, xtol=SOLVER_TOLERANCE)
    return result.message


def _slsqp(flights, derivatives, start, first):
    from scipy.optimize import minimize
    # The sum of squared errors in parts of the first flight's: errors of hundreds of
    # tolerances beside margins of a few percent leave SLSQP's first subproblem so badly
    # scaled that a change of a margin in its fourth digit can stop it there.
    scale = 1.0 + float(first.residuals @ first.residuals)
    # A failed flight is far worse than any flown: SLSQP's line search steps back from it.
    failed = 100.0

    def objective(point):
        trial = flights.fly([point])[0]
        if trial.failure is not None:
            return failed
        return float(trial.residuals @ trial.residuals) / scale

    def gradient(point):
        trial = flights.fly([point])[0]
        if trial.failure is not None:
            return np.zeros(len(start))
        return 2.0 * derivatives(point)[0].T @ trial.residuals / scale

    def margins(point):
        trial = flights.fly([point])[0]
        return np.array(trial.margins) if trial.failure is None else np.full(len(first.margins),
                                                                             -1.0)

    result = minimize(objective, np.array(start), jac=gradient, method="SLSQP",
                      bounds=[(0.0, 1.0)] * len(start),
                      constraints=[{"type": "ineq", "fun": margins,
                                    "jac": lambda p: derivatives(p)[1]}],
                      options={"ftol": SOLVER_TOLERANCE, "maxiter": 1000})
    return result.message
