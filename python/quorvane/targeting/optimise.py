"""Optimisation: the variables that give the most (or least) of an objective while every goal
is met (within a tenth of its tolerance) and every limit holds (constraints), found by flying
the vehicle; what each active constraint costs; and a check that no neighbour does better.

The solver is scipy.optimize.minimize (SLSQP, or trust-constr by the problem's "method") on the
variables scaled to their ranges, with the derivatives of the objective, the goals and the
limits taken by finite differences flown in parallel. A constraint's price is its Lagrange
multiplier in the units of the problem: how much objective one unit of the limit (or of the
goal's target) is worth, from the first-order optimality (KKT) conditions at the solution,
grad objective = sum of price x grad constraint over the active constraints and the free
variables (Nocedal and Wright, Numerical Optimization, 2nd ed., theorem 12.1 and section 12.8).
"""

import concurrent.futures
import dataclasses
import math
import time
from dataclasses import dataclass, field

import numpy as np

from .problem import ProblemError
from ..simulator import quiet_loads
from .flights import (SETTLED, SOLVER_TOLERANCE, Budget, Flights, OutOfFlights, Solution,
                      closeness, fly_probes, moved_point, progress_line, terms)

# An optimum holds each goal within SETTLED of its tolerance, the share at which a targeting
# search stops. The solver keeps a goal in that band; a circular orbit keeps its spread (half
# apogee minus perigee) within SPREAD of its tolerance and its altitude in the rest of the band.
SPREAD = 1e-2
BAND_SLACK = 1e-3  # a goal counts as within its band to this part of its tolerance
ACTIVE = 5e-3  # a limit within this part of its bound counts as active
CHECK_STEP = 0.01  # the optimality check moves each variable by this part of its range
EXCESS = 1e-3  # a limit exceeded by this part of it weighs in a restore as a goal a tolerance off
RESTORE_EVALUATIONS = 12  # least-squares evaluations that may restore a neighbour's goals
FEASIBILITY_EVALUATIONS = 60  # those that may make an infeasible start feasible
RESTARTS = 20  # times the solver starts again from a neighbour of the check that does better
# Times the solver starts again from its own best point, with a fresh estimate of the
# curvature, while that gains more than the objective's noise and the solver's tolerance.
POLISHES = 6
# Iterations of one run of the solver: a run that creeps on past them is started again (a
# polish) where it still gains, and one stuck on a ridge it cannot leave stops there.
ITERATIONS = 100
HALVINGS = 8  # times a start whose flight fails is moved halfway towards the start values
AT_BOUND = 1e-6  # a scaled variable this close to 0 or 1 is held by its bound
# The noise sweep: each variable moved from the start by these parts of its range. The three
# smallest moves change a smooth quantity by its slope times the move alone; what they change it
# by beyond that is its noise.
SWEEP = tuple(10.0 ** -k for k in range(2, 9))
NOISE_MOVES = 3
# A finite-difference step changes every quantity that its variable moves by at least this many
# times the quantity's noise (so that noise is at most a hundredth of the difference), within
# STEPS parts of the variable's range: at most the default step, where curvature stays small.
ABOVE_NOISE = 100.0
STEPS = (1e-7, 1e-3)
ABOVE_SOLVER_NOISE = 10.0  # the solver's tests compare numbers above ten times their noise
PRICE_MOVE = 0.01  # a price is checked by moving its bound this part both ways and solving again
PRICE_HOLDS = 0.05  # a price holds within this part of the re-solved change of the optimum


@dataclass
class Price:
    """A goal or limit at the solution: its value, whether it is active, and what it costs."""

    name: str
    kind: str  # "goal" or "limit"
    value: float
    bound: float  # the goal's target or the limit's max/min (None for a distance goal)
    active: bool
    price: float = None  # objective per unit of the quantity (None where it was not found)
    # The change of the optimum per unit of the bound, solved again with the bound moved down
    # and up by PRICE_MOVE (None where it could not be solved again).
    resolved: tuple = (None, None)

    @property
    def holds(self):
        """Whether both re-solved changes agree with the price within PRICE_HOLDS."""
        return self.price is not None and all(
            r is not None and abs(self.price - r) <= PRICE_HOLDS * abs(r) for r in self.resolved)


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
class Noise:
    """What the sweep at the start measured: each quantity's noise [its unit] and each
    variable's finite-difference step [parts of its range]."""

    quantities: list  # (name, noise) of the objective, the goals and the limits
    steps: list
    objective: float  # the objective's noise
    numbers: np.ndarray = None  # the noise of each number of `_numbers`


@dataclass
class Optimum:
    """What an optimisation found beyond the best flight: the objective at the start and at
    the solution, the price of every constraint, the neighbours of the optimality check, and
    the measured noise."""

    name: str
    maximise: bool
    start: float
    objective: float
    prices: list = field(default_factory=list)
    neighbours: list = field(default_factory=list)
    noise: Noise = None
    checked: bool = False  # whether the optimality check was flown to its end

    @property
    def optimal(self):
        """The check was flown and no neighbour is feasible and better."""
        return self.checked and not any(n.better for n in self.neighbours)


class _Jacobian:
    """Finite differences at a point of every number the optimisation uses: the objective, the
    goals' residuals and values, the limits' margins and values. One flight per variable, flown
    at once; each new point is an iteration and gets its progress line."""

    def __init__(self, problem, flights, iterates, progress, noise):
        self.problem, self.flights, self.iterates, self.progress = (problem, flights, iterates,
                                                                   progress)
        self.noise, self.steps = noise, noise.steps
        self._kept = {}

    def __call__(self, point, iteration=True):
        point = tuple(min(1.0, max(0.0, float(u))) for u in point)
        centre = self.flights.fly([point])[0]
        if centre.failure is not None:
            return None
        if iteration and all(t is not centre for t in self.iterates[-1:]):
            self.iterates.append(centre)
            if self.progress:
                line = progress_line(len(self.iterates) - 1, self.flights.budget.flown, centre)
                if not self.problem.goals:
                    line = line.replace(f", worst goal error {centre.worst:.3g} tolerances", "")
                self.progress(f"{line}, objective {centre.objective:.8g}")
        if point in self._kept:
            return self._kept[point]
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


def least_flights(problem, starts):
    """The flights that `starts` starts need at the least: the noise sweep, and a flight and
    its finite differences from each start."""
    n = len(problem.variables)
    return 1 + n * len(SWEEP) + starts * (n + 1)


def optimise(problem, jobs, max_flights, progress, starts, seed):
    """The Solution of a problem with an objective: the best feasible flight (`_feasible`:
    each goal within a tenth of its tolerance, every limit met; the closest one when none is).
    Every flight, of the search, its restarts and its checks, counts against `max_flights`."""
    if least_flights(problem, starts) > max_flights:
        need = "starts need" if starts > 1 else "start needs"
        raise ProblemError(f"{problem.path}: {starts} {need} at least "
                           f"{least_flights(problem, starts)} flights, more than the "
                           f"{max_flights} allowed (--max-flights)")
    started = time.monotonic()
    budget = Budget(max_flights)
    flights = Flights(problem, jobs, budget, settle=False)
    iterates, stops = [], []
    origin = tuple(v.scaled(v.start) for v in problem.variables)
    try:
        first = flights.fly([origin])[0]
        if first.failure is not None:
            raise ProblemError(f"{problem.path}: the flight at the start values gives no "
                               f"objective: {first.failure}")
        scale = _objective_scale(problem, first)
        optimum = Optimum(problem.objective.name, problem.objective.maximise, first.objective,
                          first.objective)
        jacobian = None
        with quiet_loads():
            try:
                optimum.noise = measure_noise(problem, flights, first)
                jacobian = _Jacobian(problem, flights, iterates, progress, optimum.noise)
                for k, point in enumerate(_starts(origin, starts, seed)):
                    if progress and starts > 1:
                        progress(f"start {k + 1} of {starts}")
                    point = _flying(flights, point, origin)
                    for feasibility in _ways(problem, flights.fly([point])[0]):
                        stops += _search(problem, flights, jacobian, point, first, scale,
                                         optimum.noise, feasibility)
            except OutOfFlights:
                stops.append(f"the {max_flights} flights allowed are flown")
            best = _best(problem, flights.trials)
            optimum.checked = False
            if best.reached and jacobian is not None and budget.flown < budget.allowed:
                try:
                    best = _check(problem, flights, jacobian, best, first, scale, optimum, stops)
                    optimum.checked = True
                except OutOfFlights:
                    stops.append(f"the {max_flights} flights allowed are flown before the "
                                 f"optimality check")
            optimum.objective = best.objective
            try:
                optimum.prices = _prices(problem, jacobian, best, first)
                if optimum.checked:
                    _check_prices(problem, jobs, budget, optimum, best, scale)
            except OutOfFlights:  # the prices of the flights left, unchecked
                optimum.prices = optimum.prices or _prices(problem, None, best, first)
    finally:
        flights.close()
    stop = "; ".join(dict.fromkeys(stops))
    return Solution(problem, best, flights.trials, iterates, stop, time.monotonic() - started,
                    jobs, optimum, run=flights.run_of(best), flown=budget.flown)


def _check(problem, flights, jacobian, best, first, scale, optimum, stops):
    """The optimality check of the best flight, into `optimum.neighbours`. A better neighbour
    is a point the solver stopped short of: it starts again from the best of them, up to
    RESTARTS times; returns the best flight then."""
    threshold = _threshold(optimum.noise, scale)
    optimum.neighbours = _neighbours(problem, flights, jacobian, best, first, threshold)
    sign = -1.0 if problem.objective.maximise else 1.0
    for _ in range(RESTARTS):
        better = [n for n in optimum.neighbours if n.better]
        if not better:
            break
        restart = min(better, key=lambda n: sign * n.objective).point
        stops += _search(problem, flights, jacobian, restart, first, scale, optimum.noise)
        best = _best(problem, flights.trials)
        optimum.neighbours = _neighbours(problem, flights, jacobian, best, first, threshold)
    return best


def _search(problem, flights, jacobian, start, first, scale, noise, feasibility=False):
    """The solver from one start (with `feasibility`, first made feasible: `_restore` over
    every variable), started again from the best feasible point it found while that gains more
    than `_threshold`; returns the stop messages."""
    flown = len(flights.trials)
    trial = flights.fly([start])[0]

    def searched():  # the flights of this search that flew
        return [t for t in flights.trials[flown:] + [trial] if t.failure is None]
    stops = []
    if feasibility:
        start = _restore(problem, flights, jacobian, start, first, range(len(start)),
                         FEASIBILITY_EVALUATIONS)
    stops.append(_minimise(problem, flights, jacobian, start, first, scale))
    if not searched():
        return stops
    threshold = _threshold(noise, scale)
    best = _best(problem, searched())
    for _ in range(POLISHES):
        if not _feasible(problem, best):
            break
        stops.append(_minimise(problem, flights, jacobian, best.point, first, scale))
        polished = _best(problem, searched())
        if not (_better(problem, polished.objective, best.objective)
                and abs(polished.objective - best.objective) > threshold):
            break
        best = polished
    return stops


def _ways(problem, trial):
    """How to search from a start: straight from it, and, from a start that is not feasible,
    also from the feasible point nearest it (`_restore`). Each way may stop on a lower ridge
    where the other does not (the launcher under a max-Q of 30.5 kPa: 51.4 kg straight, 84.0 kg
    from the restored point; under 29 kPa 81.5 and 80.6 kg)."""
    return (False, True) if trial.failure is None and not _feasible(problem, trial) else (False,)


def _flying(flights, point, origin):
    """A start whose flight fails (a stage that never reaches its orbit) gives the solver
    nothing to move from: it is moved halfway towards the start values until it flies, at most
    HALVINGS times."""
    for _ in range(HALVINGS):
        if flights.fly([point])[0].failure is None:
            break
        point = tuple((u + o) / 2 for u, o in zip(point, origin))
    return point


def _starts(origin, starts, seed):
    """The problem's start values, and starts - 1 points spread over the box: a Latin
    hypercube (each variable's range cut into starts - 1 equal parts, one point in each)."""
    yield origin
    if starts > 1:
        from scipy.stats import qmc
        for point in qmc.LatinHypercube(d=len(origin), seed=seed).random(starts - 1):
            yield tuple(float(u) for u in point)


def measure_noise(problem, flights, first):
    """The noise of every number of `_numbers` along a sweep of each variable from the start
    (moved by SWEEP of its range, into the range), and from it each variable's
    finite-difference step; a variable's own "step" is kept."""
    n = len(problem.variables)
    signs = [1.0 if u + SWEEP[0] <= 1.0 else -1.0 for u in first.point]
    points = [moved_point(first.point, i, signs[i] * h) for i in range(n) for h in SWEEP]
    trials = flights.fly(points)
    centre = _numbers(first)
    noise = np.zeros(len(centre))
    slopes = []
    for i in range(n):
        swept = trials[i * len(SWEEP):(i + 1) * len(SWEEP)]
        if any(t.failure is not None for t in swept):
            slopes.append(None)
            continue
        changes = [_numbers(t) - centre for t in swept]
        slope = changes[2] / SWEEP[2]  # a move well above the noise, well within the range
        for change, h in zip(changes[-NOISE_MOVES:], SWEEP[-NOISE_MOVES:]):
            noise = np.maximum(noise, np.abs(change - slope * h))
        slopes.append(slope)
    # A quantity that a flight gives exactly the same every time is resolved to a double's
    # digits.
    noise = np.maximum(noise, np.abs(centre) * np.finfo(float).eps)
    steps = []
    for i, variable in enumerate(problem.variables):
        if variable.step_given or slopes[i] is None:
            steps.append(variable.step / (variable.upper - variable.lower))
            continue
        moved = np.abs(slopes[i]) * SWEEP[2] > noise  # the numbers that the variable moves
        wanted = ABOVE_NOISE * noise[moved] / np.abs(slopes[i][moved])
        steps.append(min(STEPS[1], max([STEPS[0]] + [float(h) for h in wanted])))
    rows = _parts(problem, first, noise)
    names = ([problem.objective.name] if problem.objective.variable is None else []) \
        + [g.name for g in problem.goals] + [lim.name for lim in problem.limits]
    values = (list(rows["objective"]) if problem.objective.variable is None else []) \
        + list(rows["achieved"]) + list(rows["limit_values"])
    objective = 0.0 if problem.objective.variable is not None else float(rows["objective"][0])
    return Noise(list(zip(names, map(float, values))), steps, objective, noise)


def _threshold(noise, scale):
    """How much better a neighbour must be to count: more than the objective's noise and the
    solver's tolerance."""
    return max(noise.objective if noise else 0.0, SOLVER_TOLERANCE * scale)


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


def _goal_rows(problem):
    """The goal terms as the solver holds them: (kind, their first residual), the kind "goal"
    (its error), "distance" (east and north) or "orbit" (a circular orbit's altitude and its
    eccentricity vector)."""
    rows, offset = [], 0
    for term in terms(problem.goals):
        if len(term) == 2:
            rows.append(("orbit", offset))
        elif problem.goals[term[0]].target is None:
            rows.append(("distance", offset))
        else:
            rows.append(("goal", offset))
        offset += {"orbit": 3, "distance": 2, "goal": 1}[rows[-1][0]]
    return rows


def _constraints(problem, trial):
    """The solver's constraints at a trial: {"ineq": ..., "eq": ...}, each (values, their
    coefficients over the numbers of `_numbers`), so that their Jacobian (and noise) is the
    coefficients times the numbers'. Inequalities (>= 0), in tolerances: each goal within
    SETTLED of its tolerance, a distance within SETTLED of its own, a circular orbit's
    altitude within SETTLED - SPREAD (its residual is sqrt(2) times that); in parts of the
    limit: each limit's margin. Equalities: a circular orbit's eccentricity vector."""
    r = trial.residuals
    size = 1 + len(r) + len(problem.goals) + 2 * len(problem.limits)

    def row(*pairs):
        coefficients = np.zeros(size)
        for k, c in pairs:
            coefficients[1 + k] = c
        return coefficients

    ineq, eq = [], []
    for kind, k in _goal_rows(problem):
        if kind == "goal":
            ineq += [(SETTLED - r[k], row((k, -1.0))), (SETTLED + r[k], row((k, 1.0)))]
        elif kind == "distance":
            d = math.hypot(r[k], r[k + 1])
            ineq.append((SETTLED - d, row((k, -r[k] / d), (k + 1, -r[k + 1] / d)) if d > 0
                         else row()))
        else:
            level, band = r[k] / math.sqrt(2.0), SETTLED - SPREAD
            ineq += [(band - level, row((k, -1.0 / math.sqrt(2.0)))),
                     (band + level, row((k, 1.0 / math.sqrt(2.0))))]
            eq += [(r[k + 1], row((k + 1, 1.0))), (r[k + 2], row((k + 2, 1.0)))]
    first_margin = len(r) + len(problem.goals)
    ineq += [(m, row((first_margin + j, 1.0))) for j, m in enumerate(trial.margins)]

    def stacked(pairs):
        return (np.array([v for v, _ in pairs], dtype=float),
                np.array([c for _, c in pairs]).reshape(len(pairs), size))
    return {"ineq": stacked(ineq), "eq": stacked(eq)}


def _feasible(problem, trial):
    """Whether a flight is an optimum's: every limit met, each goal within SETTLED of its
    tolerance and within the solver's band to BAND_SLACK (not a flight that buys objective
    with the rest of a tolerance, which would make the optimum depend on how near its edge
    some trial happened to fly)."""
    if trial.failure is not None or not trial.limits_met or trial.worst > SETTLED:
        return False
    values = _constraints(problem, trial)["ineq"][0]
    return bool(np.all(values[:len(values) - len(trial.margins)] >= -BAND_SLACK))


def _best(problem, trials):
    """The best feasible trial (`_feasible`), else the best that reaches every goal, else the
    closest one."""
    reached = ([t for t in trials if _feasible(problem, t)]
               or [t for t in trials if t.reached])
    if reached:
        sign = -1.0 if problem.objective.maximise else 1.0
        return min(reached, key=lambda t: sign * t.objective)
    return min((t for t in trials if t.failure is None), key=closeness)


def _minimise(problem, flights, jacobian, start, first, scale):
    """One run of the solver from a start point; returns its stop message."""
    from scipy.optimize import minimize

    sign = -1.0 if problem.objective.maximise else 1.0
    failed = 100.0  # a failed flight is far worse than any flown: the line search steps back
    # The solver stops when the objective gains less than its tolerance and each constraint is
    # met to it: both tests are made above the noise of what they compare, which the
    # constraints are scaled down to where it is larger.
    at_first = _constraints(problem, first)
    weights = {kind: np.minimum(1.0, SOLVER_TOLERANCE / (ABOVE_SOLVER_NOISE * np.maximum(
        _product(np.abs(coefficients), jacobian.noise.numbers), np.finfo(float).tiny)))
        for kind, (_, coefficients) in at_first.items()}
    noise = _parts(problem, first, jacobian.noise.numbers)
    tolerance = max(SOLVER_TOLERANCE, ABOVE_SOLVER_NOISE * noise["objective"][0] / scale)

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

    def constraint(kind, fallback):
        def values(point):
            t = trial(point)
            return weights[kind] * (_constraints(problem, t)[kind][0] if t.failure is None
                                    else np.full(len(weights[kind]), fallback))

        def derivatives(point):
            found = jacobian(point)
            if found is None:
                return np.zeros((len(weights[kind]), len(start)))
            return weights[kind][:, None] * _product(_constraints(problem, found[0])[kind][1],
                                                     found[1])
        return {"type": kind, "fun": values, "jac": derivatives}

    constraints = [constraint(kind, fallback) for kind, fallback in (("eq", 10.0), ("ineq", -1.0))
                   if len(weights[kind])]
    options = {"maxiter": ITERATIONS}
    if problem.method == "SLSQP":
        options["ftol"] = tolerance
    else:
        options.update(xtol=SOLVER_TOLERANCE, gtol=tolerance)
    result = minimize(objective, np.array(start), jac=gradient, method=problem.method,
                      bounds=[(0.0, 1.0)] * len(start), constraints=constraints,
                      options=options)
    return f"{problem.method}: {result.message}"


def _restore(problem, flights, jacobian, point, first, columns, evaluations):
    """The point with its goals brought back within their bands and its limits met by moving
    the variables of `columns`: least squares on how far each constraint of `_constraints`
    lies outside (a limit's excess in EXCESS parts of the limit) by Levenberg-Marquardt
    (MINPACK's, whose arithmetic is its own, the same on any processor), on the variables
    clipped to their bounds, at most `evaluations` of them. MINPACK wants no fewer residuals
    than variables: zeros fill them up."""
    from scipy.optimize import least_squares

    size = len(_outside(problem, first, None)[0])
    filler = max(0, len(columns) - size)
    # A failed flight lies further outside than the start: the step backs away from it.
    at_start = flights.fly([point])[0]
    failed = 10.0 * (1.0 + (np.abs(_outside(problem, at_start, None)[0]).max(initial=0.0)
                            if at_start.failure is None else 0.0))

    def full(sub):
        p = list(point)
        for j, x in zip(columns, sub):
            p[j] = min(1.0, max(0.0, float(x)))
        return tuple(p)

    def residuals(sub):
        t = flights.fly([full(sub)])[0]
        outside = _outside(problem, t, None)[0] if t.failure is None else np.full(size, failed)
        return np.concatenate((outside, np.zeros(filler)))

    def derivatives(sub):
        found = jacobian(full(sub), iteration=False)
        rows = (np.zeros((size, len(columns))) if found is None
                else _outside(problem, found[0], found[1])[1][:, list(columns)])
        return np.vstack((rows, np.zeros((filler, len(columns)))))

    fit = least_squares(residuals, np.array([point[j] for j in columns]), jac=derivatives,
                        method="lm", max_nfev=evaluations, xtol=SOLVER_TOLERANCE,
                        ftol=SOLVER_TOLERANCE)
    return full(fit.x)


def _outside(problem, trial, numbers_jacobian):
    """How far a flight lies outside each constraint of `_constraints` (0 inside; a limit's
    excess in EXCESS parts of the limit), the goals' first and the limits' last, and its
    Jacobian over the variables from that of the numbers (None: not wanted)."""
    constraints = _constraints(problem, trial)
    values, coefficients = constraints["ineq"]
    weights = np.ones(len(values))
    weights[len(values) - len(trial.margins):] = 1.0 / EXCESS
    outside = values < 0.0
    eq_values, eq_coefficients = constraints["eq"]
    goals = len(values) - len(trial.margins)  # the goals' rows first, the limits' last
    residuals = np.where(outside, -weights * values, 0.0)
    residuals = np.concatenate((residuals[:goals], eq_values, residuals[goals:]))
    if numbers_jacobian is None:
        return residuals, None
    rows = np.where(outside[:, None], -weights[:, None] * coefficients, 0.0)
    rows = np.vstack((rows[:goals], eq_coefficients, rows[goals:]))
    return residuals, _product(rows, numbers_jacobian)


def _product(matrix, b):
    """The product matrix @ b with each sum exactly rounded (math.fsum): the same whatever the
    order of its terms, so on any processor and at any of numpy's vector paths."""
    b = np.asarray(b, dtype=float)
    columns = b.reshape(len(b), -1).T
    sums = np.array([[math.fsum(row * column) for column in columns] for row in matrix])
    return sums.reshape((len(matrix),) + b.shape[1:])


def _prices(problem, jacobian, best, first):
    """Every goal's and limit's value at the best flight, whether it is active, and the price
    of the active ones: the multipliers that make the objective's gradient a combination of
    the active constraints' gradients over the variables not held by their bounds. The two
    goals of a circular orbit are one constraint, its altitude (neither can move alone), with
    the smooth gradient of their mean; its eccentricity vector is a constraint without a
    price, as is a distance's east and north."""
    prices, rows = [], []  # rows: (the gradient's part and row, its price or None)
    offset = 0
    for term in terms(problem.goals):
        goal = problem.goals[term[0]]
        if len(term) == 2:
            value = (best.achieved[term[0]] + best.achieved[term[1]]) / 2
            prices.append(Price(_price_name(problem, term), "goal", value, goal.target, True))
            rows += [(("achieved", term), prices[-1])] + [(("residuals", (offset + k,)), None)
                                                           for k in (1, 2)]
            offset += 3
        elif goal.target is None:
            prices.append(Price(goal.name, "goal", best.achieved[term[0]], None, True))
            rows += [(("residuals", (offset + k,)), None) for k in (0, 1)]
            offset += 2
        else:
            prices.append(Price(goal.name, "goal", best.achieved[term[0]], goal.target, True))
            rows.append((("achieved", term), prices[-1]))
            offset += 1
    for k, (lim, v, m) in enumerate(zip(problem.limits, best.limit_values, best.margins)):
        prices.append(Price(lim.name, "limit", v, lim.bound, abs(m) <= ACTIVE))
        if prices[-1].active:
            rows.append((("limit_values", (k,)), prices[-1]))
    found = jacobian(best.point, iteration=False) if jacobian and best.failure is None else None
    free = [i for i, u in enumerate(best.point) if AT_BOUND < u < 1 - AT_BOUND]
    if found is None or not free or not any(price for _, price in rows):
        return prices
    parts = _parts(problem, first, found[1])
    gradients = np.array([parts[name][list(index)].mean(axis=0)[free]
                          for (name, index), _ in rows])
    multipliers, *_ = np.linalg.lstsq(gradients.T, parts["objective"][0][free], rcond=None)
    for (_, price), multiplier in zip(rows, multipliers):
        if price is not None:
            price.price = float(multiplier)
    return prices


def _check_prices(problem, jobs, budget, optimum, best, scale):
    """Each price against the change of the optimum, solved again from the solution with its
    bound moved by PRICE_MOVE down and up. The solves run side by side, each within an equal
    share of the flights left, so that none depends on how fast another went."""
    moves = [(price, direction * PRICE_MOVE * (abs(price.bound) or 1.0))
             for price in optimum.prices if price.price is not None and price.bound is not None
             for direction in (-1.0, 1.0)]
    if not moves:
        return
    left = budget.allowed - budget.flown
    shares = [Budget(left // len(moves)) for _ in moves]
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(moves)) as pool:
        found = list(pool.map(lambda move, share: _resolve(
            _with_bound(problem, move[0], move[0].bound + move[1]), jobs, share,
            optimum.noise, best.point, scale), moves, shares))
    budget.spend(sum(share.flown for share in shares))
    for price in optimum.prices:
        price.resolved = tuple((f - optimum.objective) / move if f is not None else None
                               for (p, move), f in zip(moves, found) if p is price) or \
            price.resolved


def _with_bound(problem, price, bound):
    """The problem with the bound of one price moved (both targets of a circular orbit)."""
    if price.kind == "limit":
        return dataclasses.replace(problem, limits=[
            dataclasses.replace(lim, bound=bound) if lim.name == price.name else lim
            for lim in problem.limits])
    moved = next(t for t in terms(problem.goals) if _price_name(problem, t) == price.name)
    return dataclasses.replace(problem, goals=[
        dataclasses.replace(g, target=bound) if k in moved else g
        for k, g in enumerate(problem.goals)])


def _price_name(problem, term):
    """The name of the price of a goal term: its goal's, or the circular orbit's."""
    goal = problem.goals[term[0]]
    return (f"{goal.quantity.flight} circular orbit altitude_km" if len(term) == 2
            else goal.name)


def _resolve(problem, jobs, budget, noise, point, scale):
    """The optimum of a problem solved from a point, None where none is found."""
    flights = Flights(problem, jobs, budget, settle=False)
    try:
        first = flights.fly([point])[0]
        if first.failure is not None:
            return None
        jacobian = _Jacobian(problem, flights, [], None, noise)
        _minimise(problem, flights, jacobian, point, first, scale)
    except OutOfFlights:
        return None
    finally:
        flights.close()
    best = _best(problem, flights.trials)
    return best.objective if best.reached else None


def _neighbours(problem, flights, jacobian, best, first, threshold):
    """The optimality check: each variable moved by CHECK_STEP of its range both ways from the
    solution (within its bounds), the goals restored over the other variables (`_restore`)
    where the move puts one off; each point feasible or not, and whether it beats the solution
    by more than `threshold`."""
    neighbours = []
    for i, variable in enumerate(problem.variables):
        for direction in (-1.0, 1.0):
            u = best.point[i] + direction * CHECK_STEP
            if not 0.0 <= u <= 1.0:
                continue
            point = moved_point(best.point, i, u - best.point[i])
            trial = flights.fly([point])[0]
            note = ""
            others = [j for j in range(len(point)) if j != i]
            if trial.failure is None and not _feasible(problem, trial) and others \
                    and (len(first.residuals) or problem.limits):
                trial = flights.fly([_restore(problem, flights, jacobian, point, first, others,
                                              RESTORE_EVALUATIONS)])[0]
                note = "restored" if _feasible(problem, trial) else "not restored"
            # Feasible as the solution is: its goals within their bands.
            feasible = _feasible(problem, trial)
            better = feasible and _better(problem, trial.objective, best.objective) and \
                abs(trial.objective - best.objective) > threshold
            if trial.failure is not None:
                note = f"failed: {trial.failure}"
            elif not trial.limits_met:
                note = (note + ", " if note else "") + "a limit not met"
            neighbours.append(Neighbour(variable.name, variable.value(u),
                                        None if trial.failure else trial.objective, feasible,
                                        better, note, trial.point))
    return neighbours

