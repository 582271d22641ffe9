"""The flights of a problem: a trial's flight at scaled values of the variables, the goals and
limits it reaches, the flight budget shared by every search, the finite differences flown in
parallel, and the Solution the solver and the optimiser both return."""

import concurrent.futures
import math
import threading
from dataclasses import dataclass, field

import numpy as np

from ..simulator import SimulationError, Vehicle, quiet_loads
from .problem import LIMIT_SLACK, Missing, ProblemError

SETTLED = 0.1  # stop once every goal lies within this part of its tolerance, every limit met
SOLVER_TOLERANCE = 1e-6  # of the solvers' own stopping tests, on scaled variables and errors


@dataclass
class Trial:
    """One flight of the vehicle at trial values of the variables."""

    index: int  # its number, counting from 1 in the order flown
    point: tuple  # the scaled variables
    values: tuple  # the variables
    failure: str = None  # why it gives no goal: the simulator's error or a missing quantity
    achieved: list = field(default_factory=list)  # per goal
    errors: list = field(default_factory=list)  # per goal, in tolerances (a distance's >= 0)
    residuals: np.ndarray = None  # the goal errors as the solver sees them (see terms)
    limit_values: list = field(default_factory=list)
    margins: list = field(default_factory=list)  # per limit, in parts of the limit
    objective: float = None  # the objective's value, in an optimisation

    @property
    def worst(self):
        """The largest goal error in tolerances (infinite when the flight failed)."""
        return max((abs(e) for e in self.errors), default=0.0) if self.failure is None else \
            math.inf

    @property
    def limits_met(self):
        return self.failure is None and all(m >= -LIMIT_SLACK for m in self.margins)

    @property
    def reached(self):
        return self.limits_met and self.worst <= 1.0


class Settled(Exception):
    """A flight with every goal well within its tolerance: no need to fly on."""


class OutOfFlights(Exception):
    """The flight budget is spent."""


class Budget:
    """The flights allowed in all, shared by every search, restart and check of a problem."""

    def __init__(self, allowed):
        self.allowed, self.flown = allowed, 0

    def spend(self, flights):
        if self.flown + flights > self.allowed:
            raise OutOfFlights
        self.flown += flights


class Flights:
    """Flies the vehicle at scaled points, in parallel threads with one vehicle each (the
    simulator releases the interpreter while it flies), and keeps every trial: its numbers,
    not its run, which is flown again in full for the one trial that needs it (`run_of`).
    A trial flies only the flights the problem reads (one read for its ascent alone, up to the
    end of its ascent) and the stages they start from, up to where they start: the values read
    are those of a run of every flight."""

    def __init__(self, problem, jobs, budget, settle=True):
        self.problem = problem
        self.budget = budget if isinstance(budget, Budget) else Budget(budget)
        self.settle = settle  # stop at the first flight that settles every goal (targeting)
        self.trials = []
        self._known = {}
        self._local = threading.local()
        self._pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)

    def close(self):
        self._pool.shutdown()

    def fly(self, points):
        """The trials of the points (clipped to the bounds), flying those not yet flown. The
        trials come in the order of the points whichever thread flew them."""
        points = [tuple(min(1.0, max(0.0, float(u))) for u in p) for p in points]
        new = [p for p in dict.fromkeys(points) if p not in self._known]
        self.budget.spend(len(new))
        for point, trial in zip(new, self._pool.map(self._fly, new)):
            trial.index = len(self.trials) + 1
            self.trials.append(trial)
            self._known[point] = trial
        if self.settle and any(self._known[p].limits_met and self._known[p].worst <= SETTLED
                               for p in new):
            raise Settled
        return [self._known[p] for p in points]

    def run_of(self, trial):
        """The run of a trial, flown again with every flight (the simulator gives the same run
        every time). A flight the problem does not read can fail beyond where the trial left
        it, which ends the run before the flights after it: no solution."""
        try:
            with quiet_loads():
                return Vehicle(self.problem.parameters, workdir=self.problem.base_dir).fly(
                    self.problem.overrides(trial.values), rows=self.problem.needs_rows,
                    tables=self.problem.columns(trial.values))
        except SimulationError as error:
            raise ProblemError(f"{self.problem.path}: the best flight, flown with every flight "
                               f"for its files, fails where the trials did not fly: "
                               f"{str(error).removeprefix('ERROR: ')}") from None

    def _fly(self, point):
        vehicle = getattr(self._local, "vehicle", None)
        if vehicle is None:
            vehicle = self._local.vehicle = Vehicle(self.problem.parameters,
                                                    workdir=self.problem.base_dir)
        variables = self.problem.variables
        values = tuple(v.value(u) for v, u in zip(variables, point))
        trial = Trial(0, point, values)
        try:
            assess(self.problem, trial, vehicle.fly(self.problem.overrides(values),
                                                    rows=self.problem.needs_rows,
                                                    tables=self.problem.columns(values),
                                                    flights=self.problem.flights_read))
        except SimulationError as error:
            trial.failure = str(error).removeprefix("ERROR: ")
        except Missing as missing:
            trial.failure = str(missing)
        return trial


def assess(problem, trial, run):
    """The goals' and limits' values of a trial from its run, and the residuals the solver
    sees."""
    report = run.summary
    east_north = {}
    for k, goal in enumerate(problem.goals):
        if goal.target is None:  # a distance: zero at the point
            east_north[k] = goal.quantity.east_north(report)
            trial.achieved.append(math.hypot(*east_north[k]))
            trial.errors.append(trial.achieved[-1] / goal.tolerance)
        else:
            trial.achieved.append(goal.quantity.value(report))
            trial.errors.append((trial.achieved[-1] - goal.target) / goal.tolerance)
    residuals = []
    for term in terms(problem.goals):
        goal = problem.goals[term[0]]
        if len(term) == 2:  # two goals of one circular orbit
            residuals += _circular(goal, problem.goals[term[1]], trial.achieved[term[0]],
                                   trial.achieved[term[1]], report)
        elif goal.target is None:
            residuals += [c / goal.tolerance for c in east_north[term[0]]]
        else:
            residuals.append(trial.errors[term[0]])
    trial.residuals = np.array(residuals)
    for limit in problem.limits:
        trial.limit_values.append(limit.quantity.trace_distance(run)
                                  if limit.quantity.needs_rows else limit.quantity.value(report))
        trial.margins.append(limit.margin(trial.limit_values[-1]))
    if problem.objective is not None:
        trial.objective = problem.objective.value(report, trial.values)


def terms(goals):
    """The goals as the solver sees them, as tuples of goal indices: (k,) for a goal, and
    (perigee, apogee) for the two goals of a circular orbit (one flight, one target)."""
    def orbit(goal, field):
        if goal.quantity.text == "end.orbit." + field:
            return goal.quantity.flight, goal.target
        return None

    apogees = {orbit(g, "apogee_altitude_km"): k for k, g in enumerate(goals)
               if orbit(g, "apogee_altitude_km")}
    pairs = {k: apogees[orbit(g, "perigee_altitude_km")] for k, g in enumerate(goals)
             if orbit(g, "perigee_altitude_km") in apogees}
    paired = set(pairs.values())
    return [(k, pairs[k]) if k in pairs else (k,) for k in range(len(goals)) if k not in paired]


def _circular(perigee_goal, apogee_goal, perigee, apogee, report):
    """Residuals of a circular orbit's goals with the same sum of squares, but smooth where the
    orbit is circular (where perigee and apogee swap places, each has a kink that stalls the
    solver): the mean altitude's error, and the eccentricity vector times the semi-major axis,
    (apogee - perigee) / 2 along the perigee's direction, both in the stricter tolerance."""
    tolerance = min(perigee_goal.tolerance, apogee_goal.tolerance)
    mean = (perigee + apogee) / 2 - perigee_goal.target
    spread = (apogee - perigee) / 2  # [km], the semi-major axis times the eccentricity
    try:
        angle = math.radians(perigee_goal.quantity.sibling("argument_of_perigee_deg")
                             .value(report))
    except Missing:  # an orbit without a node: the spread alone (a kink at circular)
        angle = 0.0
    return [r * math.sqrt(2.0) / tolerance for r in
            (mean, spread * math.cos(angle), spread * math.sin(angle))]


@dataclass
class Solution:
    """The closest flight found: its variables, goals and limits, and how the search went."""

    problem: object
    best: Trial
    trials: list  # every flight, in the order flown
    iterates: list  # the trials where the solver took its derivatives, one per iteration
    stop: str  # why the search ended
    wall_time_s: float
    jobs: int
    optimum: object = None  # an optimisation's Optimum (start, prices, the optimality check)
    run: object = None  # the quorvane.Run of the best flight
    flown: int = None  # the flights flown in all, where checks flew more than `trials`

    @property
    def success(self):
        """Whether every goal lies within its tolerance and every limit is met (and, for an
        optimisation, no neighbour of the solution is feasible and better)."""
        return self.best.reached and (self.optimum is None or self.optimum.optimal)

    @property
    def values(self):
        return {v.name: x for v, x in zip(self.problem.variables, self.best.values)}

    @property
    def parameters(self):
        """The solved parameter document."""
        return self.problem.parameters_at(self.best.values)

    @property
    def flights(self):
        return len(self.trials) if self.flown is None else self.flown

    def write(self, directory):
        """Writes the solved parameter file, its flight report, the tables and the convergence
        figure into `directory` (see docs/targeting.md); returns the files written."""
        from . import outputs
        return outputs.write(self, directory)


def closeness(trial):
    """Order of trials from the closest: limits met first, then by the least limit excess,
    then by the worst goal error."""
    excess = max([0.0] + [-m for m in trial.margins])
    return (not trial.limits_met, excess if not trial.limits_met else 0.0, trial.worst)


def fly_probes(flights, point, steps):
    """The flights of a finite difference at a point, one per variable, flown at once: a step
    into the range (backwards at the upper bound, or where the forward flight fails); (the
    trials, the steps taken)."""
    steps = [s if point[i] + s <= 1.0 else -s for i, s in enumerate(steps)]
    probes = flights.fly([moved_point(point, i, h) for i, h in enumerate(steps)])
    retry = [i for i, t in enumerate(probes)
             if t.failure is not None and 0.0 <= point[i] - steps[i] <= 1.0]
    for i, trial in zip(retry, flights.fly([moved_point(point, i, -steps[i]) for i in retry])):
        probes[i], steps[i] = trial, -steps[i]
    return probes, steps


def moved_point(point, i, h):
    return point[:i] + (point[i] + h,) + point[i + 1:]


def progress_line(iteration, flown, trial):
    line = (f"iteration {iteration}: {flown} flights, worst goal error {trial.worst:.3g} "
            f"tolerances")
    if trial.margins:
        unmet = sum(m < -LIMIT_SLACK for m in trial.margins)
        line += ", every limit met" if not unmet else f", {unmet} limit{'s' * (unmet > 1)} not met"
    return line
