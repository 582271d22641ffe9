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

import concurrent.futures
import dataclasses
import time
from dataclasses import dataclass, field

import numpy as np

from .problem import ProblemError
from ..simulator import quiet_loads
from .flights import (SOLVER_TOLERANCE, Budget, Flights, OutOfFlights, Solution, closeness,
                      fly_probes, moved_point, progress_line, terms)

ON_TARGET = 1e-2  # an optimum's goals lie within this part of their tolerances
ACTIVE = 5e-3  # a limit within this part of its bound counts as active
CHECK_STEP = 0.01  # the optimality check moves each variable by this part of its range
EXCESS = 1e-3  # a limit exceeded by this part of it weighs in a restore as a goal a tolerance off
RESTORE_EVALUATIONS = 12  # least-squares evaluations that may restore a neighbour's goals
AT_BOUND = 1e-6  # a scaled variable this close to 0 or 1 is held by its bound
RESTARTS = 20  # times the solver starts again from a neighbour of the check that does better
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
    """The Solution of a problem with an objective: the best flight that reaches every goal
    within its tolerance and meets every limit (the closest one when none does). Every flight,
    of the search, its restarts and its checks, counts against `max_flights`."""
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
                    stops.append(_minimise(problem, flights, jacobian, point, first, scale))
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
        stops.append(_minimise(problem, flights, jacobian, restart, first, scale))
        best = _best(problem, flights.trials)
        optimum.neighbours = _neighbours(problem, flights, jacobian, best, first, threshold)
    return best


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


def _on_target(trial):
    """Whether a flight meets every limit with each goal within ON_TARGET of its tolerance."""
    return trial.failure is None and trial.limits_met and trial.worst <= ON_TARGET


def _best(problem, trials):
    """The best trial that meets every limit with each goal on its target (within ON_TARGET of
    its tolerance: not a flight that buys objective with a goal's tolerance, which would make
    the optimum depend on how near its edge some trial happened to fly), else the best that
    reaches every goal, else the closest one."""
    reached = ([t for t in trials if _on_target(t)]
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
    noise = _parts(problem, first, jacobian.noise.numbers)
    weights = {name: np.minimum(1.0, SOLVER_TOLERANCE / (ABOVE_SOLVER_NOISE * noise[name]))
               for name in ("residuals", "margins")}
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

    def part(name, fallback):
        size = len(_parts(problem, first, _numbers(first))[name])

        def values(point):
            t = trial(point)
            return weights[name] * (_parts(problem, first, _numbers(t))[name]
                                    if t.failure is None else np.full(size, fallback))

        def derivatives(point):
            found = jacobian(point)
            if found is None:
                return np.zeros((size, len(start)))
            return weights[name][:, None] * _parts(problem, first, found[1])[name]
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
        options["ftol"] = tolerance
    else:
        options.update(xtol=SOLVER_TOLERANCE, gtol=tolerance)
    result = minimize(objective, np.array(start), jac=gradient, method=problem.method,
                      bounds=[(0.0, 1.0)] * len(start), constraints=constraints,
                      options=options)
    return f"{problem.method}: {result.message}"


def _restore(problem, flights, jacobian, point, first, columns, evaluations):
    """The point with its goals brought back on their targets and its limits met by moving the
    variables of `columns`: least squares on the goals' residuals and the limits' excesses by
    Levenberg-Marquardt (MINPACK's, whose arithmetic is its own, the same on any processor),
    on the variables clipped to their bounds, at most `evaluations` of them. MINPACK wants no fewer residuals than variables: zeros fill them up."""
    from scipy.optimize import least_squares

    size = len(first.residuals) + len(first.margins)
    filler = max(0, len(columns) - size)

    def full(sub):
        p = list(point)
        for j, x in zip(columns, sub):
            p[j] = min(1.0, max(0.0, float(x)))
        return tuple(p)

    fit = least_squares(
        lambda sub: np.concatenate((_residuals(flights, full(sub), first), np.zeros(filler))),
        np.array([point[j] for j in columns]),
        jac=lambda sub: np.vstack((_restricted(problem, jacobian, full(sub), first, columns),
                                   np.zeros((filler, len(columns))))),
        method="lm", max_nfev=evaluations, xtol=SOLVER_TOLERANCE, ftol=SOLVER_TOLERANCE)
    return full(fit.x)


def _residuals(flights, point, first):
    """The goals' residuals and the limits' excesses of a flight, in EXCESS parts of the limit
    (large ones for a failed flight)."""
    t = flights.fly([point])[0]
    if t.failure is not None:
        return np.full(len(first.residuals) + len(first.margins), 10.0)
    return np.concatenate((t.residuals, np.maximum(0.0, -np.array(t.margins)) / EXCESS))


def _restricted(problem, jacobian, point, first, columns):
    """The Jacobian of `_residuals` at a point, over some of the variables."""
    found = jacobian(tuple(float(u) for u in point), iteration=False)
    if found is None:
        return np.zeros((len(first.residuals) + len(first.margins), len(columns)))
    parts = _parts(problem, first, found[1])
    exceeded = (np.array(found[0].margins) < 0.0)[:, None]
    return np.vstack((parts["residuals"], np.where(exceeded, -parts["margins"] / EXCESS,
                                                   0.0)))[:, columns]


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
            if trial.failure is None and not _on_target(trial) and others \
                    and (len(first.residuals) or problem.limits):
                trial = flights.fly([_restore(problem, flights, jacobian, point, first, others,
                                              RESTORE_EVALUATIONS)])[0]
                note = "restored" if _on_target(trial) else "not restored"
            # Feasible as the solution is: its goals as near their targets.
            feasible = _on_target(trial)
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

