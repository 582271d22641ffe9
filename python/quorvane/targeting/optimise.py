"""Optimisation: the variables that give the most (or least) of an objective while every goal
is met (equality constraints) and every limit holds (inequality constraints), found by flying
the vehicle; what each active constraint costs; and a check that no neighbour does better.

The solver is scipy.optimize.minimize (SLSQP, or trust-constr by the problem's "method") on the
variables scaled to their ranges, with the derivatives of the objective, the goals and the
limits taken by finite differences flown in parallel. A constraint's price is its Lagrange
multiplier in the units of the problem: how much objective one unit of the limit (or of the
goal's target) is worth, from the first-order optimality (KKT) conditions at the solution,
grad objective = sum of price x grad constraint over the active constraints and the free
variables (Nocedal and Wright, Numerical Optimization, 2nd ed., theorem 12.1 and section 12.8).
"""

import math
import time
from dataclasses import dataclass, field

import numpy as np

from ..simulator import quiet_loads
from .problem import ProblemError
from .solver import (SOLVER_TOLERANCE, Flights, Solution, _closeness, _moved, _OutOfFlights,
                     _progress_line, fly_probes)

ACTIVE = 5e-3  # a limit within this part of its bound counts as active
CHECK_STEP = 0.01  # the optimality check moves each variable by this part of its range
BETTER = 1e-6  # a neighbour is better by more than this part of the objective's scale
RESTORE_EVALUATIONS = 12  # least-squares evaluations that may restore a neighbour's goals
AT_BOUND = 1e-6  # a scaled variable this close to 0 or 1 is held by its bound
RESTARTS = 5  # times the solver starts again from a neighbour of the check that does better


@dataclass
class Price:
    """A goal or limit at the solution: its value, whether it is active, and what it costs."""

    name: str
    kind: str  # "goal" or "limit"
    value: float
    bound: float  # the goal's target or the limit's max/min (None for a distance goal)
    active: bool
    price: float = None  # objective per unit of the quantity (None where it does not hold)


@dataclass
class Neighbour:
    """A point of the optimality check: one variable moved from the solution."""

    variable: str
    value: float
    objective: float  # None when it could not be flown or restored
    feasible: bool
    better: bool
    note: str = ""
    point: tuple = None  # the scaled variables flown (after restoring the goals)


@dataclass
class Optimum:
    """What an optimisation found beyond the best flight: the objective at the start and at
    the solution, the price of every constraint, and the neighbours of the optimality check."""

    name: str
    maximise: bool
    start: float
    objective: float
    prices: list = field(default_factory=list)
    neighbours: list = field(default_factory=list)

    @property
    def optimal(self):
        """No neighbour of the check is feasible and better."""
        return not any(n.better for n in self.neighbours)


class _Jacobian:
    """Finite differences at a point of every number the optimisation uses: the objective, the
    goals' residuals and values, the limits' margins and values. One flight per variable, flown
    at once; each new point is an iteration and gets its progress line."""

    def __init__(self, problem, flights, iterates, progress):
        self.problem, self.flights, self.iterates, self.progress = (problem, flights, iterates,
                                                                   progress)
        self.steps = [v.step / (v.upper - v.lower) for v in problem.variables]
        self._kept = {}

    def __call__(self, point, iteration=True):
        point = tuple(min(1.0, max(0.0, float(u))) for u in point)
        if point in self._kept:
            return self._kept[point]
        centre = self.flights.fly([point])[0]
        if centre.failure is not None:
            return None
        if iteration:
            self.iterates.append(centre)
            if self.progress:
                line = _progress_line(len(self.iterates) - 1, len(self.flights.trials), centre)
                if not self.problem.goals:
                    line = line.replace(f", worst goal error {centre.worst:.3g} tolerances", "")
                self.progress(f"{line}, objective {centre.objective:.8g}")
        probes, steps = fly_probes(self.flights, point, self.steps)
        columns = []
        for trial, h in zip(probes, steps):
            if trial.failure is None:
                columns.append((_numbers(trial) - _numbers(centre)) / h)
            else:  # a variable whose every neighbour fails stays put
                columns.append(np.zeros(len(_numbers(centre))))
        self._kept[point] = (centre, np.array(columns).T)
        return self._kept[point]


def _numbers(trial):
    """The objective, the goals' residuals and values, the limits' margins and values."""
    return np.concatenate(([trial.objective], trial.residuals, trial.achieved, trial.margins,
                           trial.limit_values))


def _parts(problem, first, matrix):
    """The rows of `_numbers` (or of a Jacobian of them) by what they are."""
    r, g, m = len(first.residuals), len(problem.goals), len(problem.limits)
    cuts = np.cumsum([1, r, g, m])
    return dict(zip(("objective", "residuals", "achieved", "margins", "limit_values"),
                    np.split(matrix, cuts)))


def optimise(problem, jobs, max_flights, progress, starts, seed):
    """The Solution of a problem with an objective: the best flight that reaches every goal
    within its tolerance and meets every limit (the closest one when none does)."""
    started = time.monotonic()
    flights = Flights(problem, jobs, max_flights, settle=False)
    iterates, stops = [], []
    n = len(problem.variables)
    origin = tuple(v.scaled(v.start) for v in problem.variables)
    rng = np.random.default_rng(seed)
    points = [origin] + [tuple(float(u) for u in rng.random(n)) for _ in range(starts - 1)]
    jacobian = _Jacobian(problem, flights, iterates, progress)
    try:
        first = flights.fly([origin])[0]
        if first.failure is not None:
            raise ProblemError(f"{problem.path}: the flight at the start values gives no "
                               f"objective: {first.failure}")
        scale = _objective_scale(problem, first)
        with quiet_loads():
            try:
                for k, point in enumerate(points):
                    if progress and starts > 1:
                        progress(f"start {k + 1} of {starts}")
                    point = _goals_met(problem, flights, jacobian, point, first)
                    stops.append(_minimise(problem, flights, jacobian, point, first, scale))
            except _OutOfFlights:
                stops.append(f"the {max_flights} flights allowed are flown")
            # The prices and the check fly beyond the search's budget.
            flights.max_flights = math.inf
            best = _best(problem, flights.trials)
            neighbours = []
            if best.reached:
                neighbours = _neighbours(problem, flights, jacobian, best, first, scale)
                # A better neighbour is a point the solver stopped short of: it starts again
                # from the best of them.
                for _ in range(RESTARTS):
                    better = [n for n in neighbours if n.better]
                    if not better:
                        break
                    sign = -1.0 if problem.objective.maximise else 1.0
                    restart = min(better, key=lambda n: sign * n.objective).point
                    stops.append(_minimise(problem, flights, jacobian, restart, first, scale))
                    best = _best(problem, flights.trials)
                    neighbours = _neighbours(problem, flights, jacobian, best, first, scale)
            optimum = Optimum(problem.objective.name, problem.objective.maximise,
                              first.objective, best.objective)
            optimum.prices = _prices(problem, jacobian, best, first)
            optimum.neighbours = neighbours
    finally:
        flights.close()
    stop = "; ".join(dict.fromkeys(stops))
    return Solution(problem, best, flights.trials, iterates, stop, time.monotonic() - started,
                    jobs, optimum)


def _objective_scale(problem, first):
    """The objective's size, by which the solver divides it: a variable's range, or the
    objective's value at the start (1 where it is 0)."""
    objective = problem.objective
    if objective.variable is not None:
        variable = problem.variables[objective.variable]
        return variable.upper - variable.lower
    return abs(first.objective) if first.objective else 1.0


def _better(problem, a, b):
    """Whether objective a is better than b."""
    return a > b if problem.objective.maximise else a < b


def _best(problem, trials):
    """The best trial that reaches every goal and limit, else the closest one."""
    reached = [t for t in trials if t.reached]
    if reached:
        sign = -1.0 if problem.objective.maximise else 1.0
        return min(reached, key=lambda t: sign * t.objective)
    return min((t for t in trials if t.failure is None), key=_closeness)


def _minimise(problem, flights, jacobian, start, first, scale):
    """One run of the solver from a start point; returns its stop message."""
    from scipy.optimize import minimize

    sign = -1.0 if problem.objective.maximise else 1.0
    failed = 100.0  # a failed flight is far worse than any flown: the line search steps back

    def trial(point):
        return flights.fly([point])[0]

    def objective(point):
        t = trial(point)
        return sign * (t.objective - first.objective) / scale if t.failure is None else failed

    def gradient(point):
        found = jacobian(point)
        if found is None:
            return np.zeros(len(start))
        return sign * _parts(problem, first, found[1])["objective"][0] / scale

    def part(name, fallback):
        size = len(_parts(problem, first, _numbers(first))[name])

        def values(point):
            t = trial(point)
            return (_parts(problem, first, _numbers(t))[name] if t.failure is None
                    else np.full(size, fallback))

        def derivatives(point):
            found = jacobian(point)
            if found is None:
                return np.zeros((size, len(start)))
            return _parts(problem, first, found[1])[name]
        return values, derivatives

    constraints = []
    if len(first.residuals):
        fun, jac = part("residuals", 10.0)
        constraints.append({"type": "eq", "fun": fun, "jac": jac})
    if problem.limits:
        fun, jac = part("margins", -1.0)
        constraints.append({"type": "ineq", "fun": fun, "jac": jac})
    options = {"maxiter": 1000}
    if problem.method == "SLSQP":
        options["ftol"] = SOLVER_TOLERANCE
    else:
        options.update(xtol=SOLVER_TOLERANCE, gtol=SOLVER_TOLERANCE)
    result = minimize(objective, np.array(start), jac=gradient, method=problem.method,
                      bounds=[(0.0, 1.0)] * len(start), constraints=constraints,
                      options=options)
    return f"{problem.method}: {result.message}"


def _goals_met(problem, flights, jacobian, start, first):
    """A start on the goals: least squares on their residuals from `start` (the targeting
    solver's method), so that the optimiser begins from a flight that reaches them and keeps
    them while it improves the objective; `start` itself without goals."""
    from scipy.optimize import least_squares

    if not len(first.residuals):
        return start
    others = list(range(len(start)))
    fit = least_squares(lambda p: _residuals(flights, p, first),
                        np.array(start), jac=lambda p: _restricted(problem, jacobian, p, first,
                                                                  others),
                        bounds=(0.0, 1.0), method="trf", xtol=SOLVER_TOLERANCE,
                        ftol=SOLVER_TOLERANCE)
    return tuple(float(u) for u in fit.x)


def _residuals(flights, point, first):
    """The goals' residuals of a flight (large ones for a failed flight)."""
    t = flights.fly([point])[0]
    return t.residuals if t.failure is None else np.full(len(first.residuals), 10.0)


def _restricted(problem, jacobian, point, first, columns):
    """The goals' residuals' Jacobian at a point, over some of the variables."""
    found = jacobian(tuple(float(u) for u in point), iteration=False)
    if found is None:
        return np.zeros((len(first.residuals), len(columns)))
    return _parts(problem, first, found[1])["residuals"][:, columns]


def _prices(problem, jacobian, best, first):
    """Every goal's and limit's value at the best flight, whether it is active, and the price
    of the active ones: the multipliers that make the objective's gradient a combination of
    the active constraints' gradients over the variables not held by their bounds."""
    prices = [Price(g.name, "goal", a, g.target, True) for g, a in zip(problem.goals,
                                                                      best.achieved)]
    prices += [Price(lim.name, "limit", v, lim.bound, abs(m) <= ACTIVE)
               for lim, v, m in zip(problem.limits, best.limit_values, best.margins)]
    found = jacobian(best.point, iteration=False) if best.failure is None else None
    if found is None:
        return prices
    rows = _parts(problem, first, found[1])
    gradients = np.vstack([rows["achieved"], rows["limit_values"]])
    free = [i for i, u in enumerate(best.point) if AT_BOUND < u < 1 - AT_BOUND]
    active = [k for k, p in enumerate(prices) if p.active]
    if not free or not active:
        return prices
    multipliers, *_ = np.linalg.lstsq(gradients[np.ix_(active, free)].T,
                                      rows["objective"][0][free], rcond=None)
    for k, multiplier in zip(active, multipliers):
        prices[k].price = float(multiplier)
    return prices


def _neighbours(problem, flights, jacobian, best, first, scale):
    """The optimality check: each variable moved by CHECK_STEP of its range both ways from the
    solution (within its bounds), the goals restored by least squares over the other variables
    (the targeting solver's method) where the move puts one off; each point feasible or not,
    and whether it beats the solution."""
    from scipy.optimize import least_squares

    neighbours = []
    for i, variable in enumerate(problem.variables):
        for direction in (-1.0, 1.0):
            u = best.point[i] + direction * CHECK_STEP
            if not 0.0 <= u <= 1.0:
                continue
            point = _moved(best.point, i, u - best.point[i])
            trial = flights.fly([point])[0]
            note = ""
            if trial.failure is None and not trial.reached and len(first.residuals):
                others = [j for j in range(len(point)) if j != i]

                def full(sub):
                    p = list(point)
                    for j, x in zip(others, sub):
                        p[j] = float(x)
                    return tuple(p)

                if others:
                    fit = least_squares(
                        lambda sub: _residuals(flights, full(sub), first),
                        np.array([point[j] for j in others]),
                        jac=lambda sub: _restricted(problem, jacobian, full(sub), first, others),
                        bounds=(0.0, 1.0), method="trf", max_nfev=RESTORE_EVALUATIONS,
                        xtol=SOLVER_TOLERANCE, ftol=SOLVER_TOLERANCE)
                    trial = flights.fly([full(fit.x)])[0]
                    note = "goals restored" if trial.reached else "goals not restored"
            feasible = trial.failure is None and trial.reached
            better = feasible and _better(problem, trial.objective, best.objective) and \
                abs(trial.objective - best.objective) > BETTER * scale
            if trial.failure is not None:
                note = f"failed: {trial.failure}"
            elif not trial.limits_met:
                note = (note + ", " if note else "") + "a limit not met"
            neighbours.append(Neighbour(variable.name, variable.value(u),
                                        None if trial.failure else trial.objective, feasible,
                                        better, note, trial.point))
    return neighbours

