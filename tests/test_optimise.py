"""Optimisation by quorvane-target: a vertical climb in vacuum whose best burn under an
acceleration limit follows in closed form (the burn ends where thrust over mass reaches the
limit), the price of that limit against a solve with the limit moved, the sounding rocket's
example end to end and flown again by the program, table-column and linked variables against
edited files, and problem files refused before anything flies."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import quorvane
from quorvane.targeting import ProblemError, problem as problems

EXE = os.environ.get("QUORVANE_EXE", "")
BIN = pathlib.Path(os.environ.get("QUORVANE_BIN", "build/bin"))
EXAMPLES = pathlib.Path(os.environ.get("QUORVANE_EXAMPLES", "examples")).resolve()
G0 = 9.80665  # [m/s2], the simulator's g0 of Isp and mass flow, and of accelerations in g
MASS, THRUST, ISP = 1000.0, 20000.0, 250.0  # [kg], [N], [s] of the climb below


def climb(tmp_path):
    """A vertical climb without drag or nozzle losses: 1000 kg, 20 kN, Isp 250 s."""
    parameters = json.loads((EXAMPLES / "sounding" / "param_sample.json").read_text())
    parameters["name(str)"] = "climb"
    parameters["calculate condition"]["end time[s]"] = 400
    parameters["calculate condition"]["time step for output[s]"] = 1
    parameters["wind"]["const wind[m/s,deg]"] = [0.0, 0.0]
    stage = parameters["stage1"]
    stage["mass initial[kg]"] = MASS
    thrust = stage["thrust"]
    thrust.update({"thrust vac file exist?(bool)": False, "const thrust vac[N]": THRUST,
                   "Isp vac file exist?(bool)": False, "const Isp vac[s]": ISP,
                   "burn start time(time of each stage)[s]": 0.0,
                   "burn end time(time of each stage)[s]": 30.0, "throat diameter[m]": 0.0})
    stage["aero"].update({"axial coefficient file exist?(bool)": False,
                          "const axial coefficient[-]": 0.0, "const normal coefficient[-]": 0.0})
    stage["attitude"].update({"attitude file exist?(bool)": False, "const elevation[deg]": 90.0})
    (tmp_path / "climb.json").write_text(json.dumps(parameters))
    return tmp_path / "climb.json"


def climb_problem(tmp_path, limit_g):
    return {"base": str(climb(tmp_path)),
            "objective": {"flight": "stage 1", "quantity": "apogee.altitude_m", "sense": "max"},
            "variables": [{"path": ["stage1", "thrust", "burn end time(time of each stage)[s]"],
                           "lower": 10, "upper": 90}],
            "limits": [{"flight": "stage 1", "quantity": "max acceleration.acceleration_g",
                        "max": limit_g}]}


def test_best_burn_of_a_climb_in_vacuum_is_the_closed_form_one(tmp_path):
    # Thrust over mass grows as the propellant burns; apogee grows with the burn. The best burn
    # ends where THRUST / m = limit g0: t = (MASS - THRUST / (limit g0)) / mass flow.
    limit = 4.0
    mass_flow = THRUST / ISP / G0
    closed_form = (MASS - THRUST / (limit * G0)) / mass_flow
    solution = quorvane.target(climb_problem(tmp_path, limit))
    assert solution.success
    assert solution.values["stage1/thrust/burn end time(time of each stage)[s]"] == \
        pytest.approx(closed_form, abs=2e-3)
    price = next(p for p in solution.optimum.prices if p.kind == "limit")
    assert price.active
    # The price against a second solve with the limit moved by 0.05 g.
    moved = quorvane.target(climb_problem(tmp_path, limit + 0.05))
    assert price.price == pytest.approx((moved.optimum.objective - solution.optimum.objective)
                                        / 0.05, rel=0.03)
    # Every neighbour of the check is infeasible (a longer burn passes the limit) or worse.
    assert solution.optimum.neighbours and not any(n.better for n in solution.optimum.neighbours)


def test_sounding_example_end_to_end_and_flown_again(tmp_path):
    done = subprocess.run([str(BIN / "quorvane-target"), "max_apogee_9g.json", "-o",
                           str(tmp_path / "out"), "-q"], cwd=EXAMPLES / "sounding",
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "optimum: stage 1 apogee.altitude_m" in done.stdout
    table = (tmp_path / "out" / "table.txt").read_text()
    for heading in ("objective", "constraint", "optimality check"):
        assert heading in table
    solved = json.loads((tmp_path / "out" / "solved_summary.json").read_text())
    work = tmp_path / "again"
    work.mkdir()
    for table_file in (EXAMPLES / "sounding").glob("*.csv"):
        (work / table_file.name).symlink_to(table_file)
    (work / "solved.json").write_bytes((tmp_path / "out" / "solved.json").read_bytes())
    flown = subprocess.run([EXE, "--no-trajectory", "solved.json"], cwd=work,
                           capture_output=True, text=True)
    assert flown.returncode == 0, flown.stderr
    again = json.loads((work / "output" / "sounding_summary.json").read_text())
    apogee = [e for e in again["flights"][0]["events"] if e["event"] == "apogee"]
    solved_apogee = [e for e in solved["flights"][0]["events"] if e["event"] == "apogee"]
    assert apogee == solved_apogee


def test_table_and_linked_variables_fly_as_edited_files(tmp_path):
    """Knots of the launcher's attitude programme (the rows between two knots on the straight
    line between them) and a mass added to every stage fly as the same edits of the files."""
    folder = tmp_path / "launcher"
    folder.mkdir()
    for item in (EXAMPLES / "launcher").iterdir():
        (folder / item.name).symlink_to(item)
    doc = {"base": "param_sample.json",
           "objective": {"variable": "payload[kg]", "sense": "max"},
           "variables": [
               {"name": "payload[kg]", "paths": [["stage1", "mass initial[kg]"],
                                                 ["stage2", "mass initial[kg]"],
                                                 ["stage3", "mass initial[kg]"]],
                "link": "add", "lower": 0, "upper": 100},
               {"table": "attitude_launcher.csv", "column": "elevation[deg]", "row": 3,
                "lower": 60, "upper": 90},
               {"table": "attitude_launcher.csv", "column": "elevation[deg]", "row": 9,
                "lower": 30, "upper": 90}]}
    problem = problems.load(doc, workdir=folder)
    values = (25.0, 85.0, 50.0)
    table = np.loadtxt(EXAMPLES / "launcher" / "attitude_launcher.csv", delimiter=",",
                       skiprows=1)
    edited = table.copy()
    edited[3, 2], edited[9, 2] = 85.0, 50.0
    share = (table[4:9, 0] - table[3, 0]) / (table[9, 0] - table[3, 0])
    edited[4:9, 2] = 85.0 + share * (50.0 - 85.0)
    np.testing.assert_allclose(problem.columns(values)["attitude_launcher.csv"]["elevation[deg]"],
                               edited[:, 2])
    parameters = problem.parameters_at(values)
    base = json.loads((EXAMPLES / "launcher" / "param_sample.json").read_text())
    for stage in ("stage1", "stage2", "stage3"):
        assert parameters[stage]["mass initial[kg]"] == base[stage]["mass initial[kg]"] + 25.0
    vehicle = quorvane.Vehicle(problem.parameters, workdir=folder)
    in_memory = vehicle.fly(problem.overrides(values), tables=problem.columns(values))
    (folder / "attitude_launcher.csv").unlink()
    np.savetxt(folder / "attitude_launcher.csv", edited, delimiter=",", fmt="%.17g",
               header="time[s],azimth[deg],elevation[deg]", comments="")
    from_files = quorvane.fly(parameters, workdir=folder, rows=False)
    assert in_memory.flights[2].end == from_files.flights[2].end


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(objective={"flight": "stage 1", "quantity": "apogee.altitude",
                                   "sense": "max"}), 'apogee has no field "altitude"'),
    (lambda d: d.update(objective={"flight": "stage 1", "quantity": "apogee.altitude_m",
                                   "sense": "most"}), 'sense: must be "max" or "min"'),
    (lambda d: d.update(objective={"variable": "payload", "sense": "max"}),
     '"payload" is not a variable'),
    (lambda d: d["variables"].append({"table": "CA_sounding.csv", "column": "CA[-]", "row": 99,
                                      "lower": 0, "upper": 1}),
     "row: must be a data row of CA_sounding.csv"),
    (lambda d: d["variables"].append({"table": "CA_sounding.csv", "column": "drag",
                                      "row": 1, "lower": 0, "upper": 1}),
     '"drag" is not a column of CA_sounding.csv'),
    (lambda d: d["variables"].append({"table": "thrust.csv", "column": "x", "row": 1,
                                      "lower": 0, "upper": 1}),
     "is not a table the base parameter file flies with"),
    (lambda d: d["variables"].append({"paths": [["stage1", "mass initial[kg]"],
                                                ["stage2", "mass initial[kg]"]],
                                      "link": "add", "lower": 0, "upper": 1}),
     r'paths\[1\]: \["stage2"\]: key not in the base parameter file'),
    (lambda d: d["variables"].append({"paths": [["stage1", "mass initial[kg]"]],
                                      "link": "multiply", "lower": 0, "upper": 1}),
     'link: must be "add" or "scale"'),
    (lambda d: d.update(method="nelder-mead"), '"nelder-mead" is not one of SLSQP, trust-constr'),
    (lambda d: d.update(objective={"flight": "stage 1", "quantity": "apogee",
                                   "sense": "max"}), '"apogee": a quantity is PART.FIELD'),
])
def test_problem_files_refused(change, message):
    doc = json.loads((EXAMPLES / "sounding" / "max_apogee_9g.json").read_text())
    doc["base"] = str(EXAMPLES / "sounding" / doc["base"])
    change(doc)
    with pytest.raises(ProblemError, match=message):
        problems.load(doc)


def sounding_problem():
    doc = json.loads((EXAMPLES / "sounding" / "max_apogee_9g.json").read_text())
    doc["base"] = str(EXAMPLES / "sounding" / doc["base"])
    return doc


def test_the_price_printed_is_the_change_of_the_optimum_solved_again():
    """The 9 g limit's price against the optimum solved again with the limit at 8.91 and
    9.09 g, and the table prints it with both."""
    solution = quorvane.target(sounding_problem())
    price = next(p for p in solution.optimum.prices if p.kind == "limit")
    assert price.active and price.holds
    for move, resolved in zip((-0.09, 0.09), price.resolved):
        doc = sounding_problem()
        doc["limits"][0]["max"] = 9.0 + move
        moved = quorvane.target(doc)
        change = (moved.optimum.objective - solution.optimum.objective) / move
        # Solved from the optimum or from the start: the same optimum to the solver's tolerance.
        assert resolved == pytest.approx(change, rel=1e-2)
        assert price.price == pytest.approx(change, rel=0.05)
    from quorvane.targeting import outputs
    row = next(line for line in outputs.table(solution).splitlines()
               if line.startswith(price.name) and "re-solved" in line)
    assert f"{price.price:.4g}" in row and f"{price.resolved[1]:.4g}" in row


def _numpy_variants():
    """NPY_DISABLE_CPU_FEATURES values of numpy's other vector paths on this machine: its
    widest instructions off, and every dispatched one off."""
    from numpy.core._multiarray_umath import __cpu_dispatch__, __cpu_features__
    on = [k for k in __cpu_dispatch__ if __cpu_features__.get(k)]
    wide = [k for k in on if k.startswith("AVX512")] or [k for k in on if k in ("AVX2", "FMA3")]
    return [" ".join(v) for v in (wide, on) if v]


def test_the_same_problem_gives_the_same_search_at_any_jobs_and_numpy_path(tmp_path):
    doc = sounding_problem()
    doc["variables"][0]["start"] = 1.2  # starts above the limit: the search has a way to go
    path = tmp_path / "problem.json"
    path.write_text(json.dumps(doc))
    runs = []
    for k, (jobs, features) in enumerate([(1, None), (3, None)]
                                         + [(2, v) for v in _numpy_variants()]):
        env = dict(os.environ)
        if features:
            env["NPY_DISABLE_CPU_FEATURES"] = features
        out = tmp_path / f"out{k}"
        done = subprocess.run([str(BIN / "quorvane-target"), str(path), "-o", str(out), "-q",
                               "--jobs", str(jobs), "--starts", "2"], capture_output=True,
                              text=True, env=env, timeout=300)
        assert done.stderr == ""  # no library warning either
        runs.append((done.returncode, (out / "flights.csv").read_text(),
                     (out / "table.txt").read_text()))
    assert runs[0][0] == 0
    assert all(run == runs[0] for run in runs[1:])


@pytest.mark.parametrize("options, message", [
    (["--starts", "1000000000"], "1000000000 starts need at least"),
    (["--max-flights", "20"], "1 start needs at least 26 flights, more than the 20 allowed"),
])
def test_budgets_that_cannot_fit_are_refused_before_anything_flies(options, message, tmp_path):
    done = subprocess.run([str(BIN / "quorvane-target"), "max_apogee_9g.json", "-o",
                           str(tmp_path / "out"), "-q", *options], cwd=EXAMPLES / "sounding",
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and not (tmp_path / "out").exists()
    assert done.stderr.startswith("ERROR: ") and message in done.stderr
    assert len(done.stderr.splitlines()) == 1


@pytest.mark.parametrize("budget", [30, 45, 60, 90])
def test_the_flight_budget_holds_for_every_restart_and_check(budget):
    solution = quorvane.target(sounding_problem(), max_flights=budget, starts=2)
    assert solution.flights <= budget
    assert solution.flights >= len(solution.trials)
    if not solution.optimum.checked:
        assert not solution.success


# The general rules off the easy points, without flying: a fake set of flights gives each
# scaled point the objective of a function written here.

def _variable(name, lower, upper):
    return problems.Variable(path=("x", name), name=name, start=lower, lower=lower,
                             upper=upper, step=0.01 * (upper - lower))


@pytest.mark.parametrize("lower, upper, value", [(-30.0, -10.0, -25.0), (-5.0, 15.0, -2.0),
                                                 (10.0, 90.0, 70.0)])
def test_a_variable_is_scaled_to_its_range_for_bounds_of_either_sign(lower, upper, value,
                                                                     tmp_path):
    base = tmp_path / "base.json"
    base.write_text(json.dumps({"stage1": {"mass initial[kg]": 1.0}}))
    problem = problems.load({"base": str(base), "goals": [{"flight": "stage 1",
                                                           "quantity": "apogee.altitude_m",
                                                           "target": 1, "tolerance": 1}],
                             "variables": [{"path": ["stage1", "mass initial[kg]"],
                                            "lower": lower, "upper": upper, "start": value}]},
                            workdir=tmp_path)
    v = problem.variables[0]
    # The share of the range from the lower bound, worked out by its distance from each end.
    share = abs(value - lower) / (abs(value - lower) + abs(upper - value))
    assert v.scaled(v.start) == pytest.approx(share, rel=1e-12)
    assert v.value(0.0) == lower and v.value(1.0) == upper
    assert problem.parameters_at([v.value(0.75)])["stage1"]["mass initial[kg]"] == \
        pytest.approx(lower + 0.75 * abs(upper - lower), rel=1e-12)


@pytest.mark.parametrize("upper, bound, value, margin", [
    (False, -5.0, -4.0, 0.2), (False, -5.0, -6.0, -0.2), (True, -5.0, -4.0, -0.2),
    (True, -5.0, -6.0, 0.2), (True, 4.0, 3.0, 0.25), (False, 0.0, 0.5, 0.5)])
def test_a_limit_margin_is_positive_inside_for_bounds_of_either_sign(upper, bound, value,
                                                                     margin):
    limit = problems.Limit(quantity=None, name="q", bound=bound, upper=upper)
    assert limit.margin(value) == pytest.approx(margin, rel=1e-12)


def test_two_links_on_one_key_apply_one_after_the_other(tmp_path):
    base = tmp_path / "base.json"
    base.write_text(json.dumps({"stage1": {"mass initial[kg]": 100.0},
                                "stage2": {"mass initial[kg]": 40.0}}))
    one, two = ["stage1", "mass initial[kg]"], ["stage2", "mass initial[kg]"]
    problem = problems.load({"base": str(base), "goals": [{"flight": "stage 1",
                                                           "quantity": "apogee.altitude_m",
                                                           "target": 1, "tolerance": 1}],
                             "variables": [
                                 {"paths": [one, two], "link": "add", "lower": -20, "upper": 20},
                                 {"paths": [one], "link": "scale", "lower": 0.5, "upper": 2}]},
                            workdir=tmp_path)
    changed = problem.parameters_at([-7.0, 1.5])
    assert changed["stage1"]["mass initial[kg]"] == pytest.approx((100.0 - 7.0) * 1.5)
    assert changed["stage2"]["mass initial[kg]"] == pytest.approx(40.0 - 7.0)


@pytest.mark.parametrize("knots", [(0, 5), (2, 7, 11), (4,)])
def test_knots_of_a_column_lie_on_the_straight_lines_between_them(knots, tmp_path):
    folder = tmp_path / "launcher"
    folder.mkdir()
    for item in (EXAMPLES / "launcher").iterdir():
        (folder / item.name).symlink_to(item)
    table = np.loadtxt(EXAMPLES / "launcher" / "attitude_launcher.csv", delimiter=",",
                       skiprows=1)
    assert len(np.unique(np.diff(table[:12, 0]))) > 1  # rows unevenly spaced in time
    values = [80.0 - 4.5 * k for k in range(len(knots))]
    problem = problems.load({"base": "param_sample.json",
                             "goals": [{"flight": "stage 1", "quantity": "apogee.altitude_m",
                                        "target": 1, "tolerance": 1}],
                             "variables": [{"table": "attitude_launcher.csv",
                                            "column": "elevation[deg]", "row": row,
                                            "lower": 0, "upper": 90}
                                           for row in reversed(knots)]}, workdir=folder)
    curve = problem.columns(values[::-1])["attitude_launcher.csv"]["elevation[deg]"]
    times = table[:, 0]
    expected = table[:, 2].copy()
    inside = slice(knots[0], knots[-1] + 1)
    expected[inside] = np.interp(times[inside], times[list(knots)], values)
    np.testing.assert_allclose(curve, expected, rtol=1e-12)


class _FakeFlights:
    """Trials whose objective is `f` of the scaled point, with no goals and no limits."""

    def __init__(self, f):
        self.f, self.flown = f, []

    def fly(self, points):
        from quorvane.targeting.flights import Trial
        self.flown += points
        return [Trial(index=len(self.flown), point=tuple(p), values=tuple(p),
                      residuals=np.array([]), objective=self.f(p)) for p in points]


@pytest.mark.parametrize("maximise, point, threshold, better", [
    (True, (0.5, 0.5), 1e-5, ["b+"]),  # a neighbour beyond the noise is better
    (True, (0.5, 0.5), 1e-3, []),  # not by more than the noise
    (False, (0.5, 0.5), 2e-5, ["b-"]),  # the other way when minimising (a's moves: 1e-5)
    (True, (1.0, 0.5), 1e-5, ["a-", "b+"]),  # a variable at its upper bound moves down only
    (True, (0.0, 0.5), 1e-5, ["a+", "b+"]),  # and one at its lower bound up only
])
def test_the_optimality_check_flies_each_free_side_and_judges_by_the_noise(
        maximise, point, threshold, better):
    from quorvane.targeting import optimise
    f = lambda u: -(u[1] - 0.53) ** 2 - 0.1 * (u[0] - 0.5) ** 2  # noqa: E731
    problem = type("P", (), {"variables": [_variable("a", -3.0, -1.0),
                                           _variable("b", -1.0, 1.0)],
                             "objective": type("O", (), {"maximise": maximise}),
                             "limits": [], "goals": []})
    flights = _FakeFlights(f)
    best = flights.fly([point])[0]
    found = optimise._neighbours(problem, flights, None, best, best, threshold)
    sides = [n.variable + "+-"[n.value < problem.variables[0 if n.variable == "a" else 1]
                                 .value(point[0 if n.variable == "a" else 1])]
             for n in found]
    expected = {(0.5, 0.5): ["a-", "a+", "b-", "b+"], (1.0, 0.5): ["a-", "b-", "b+"],
                (0.0, 0.5): ["a+", "b-", "b+"]}[point]
    assert sides == expected
    for n, side in zip(found, sides):
        moved = list(point)
        moved[0 if n.variable == "a" else 1] += 0.01 if side[1] == "+" else -0.01
        assert n.objective == pytest.approx(f(moved), abs=1e-15)
    assert [s for n, s in zip(found, sides) if n.better] == better
    verdict = optimise.Optimum("o", maximise, 0.0, best.objective, neighbours=found,
                               checked=True)
    assert verdict.optimal == (not better)
    verdict.checked = False
    assert not verdict.optimal  # a check not flown to its end proves nothing


@pytest.mark.parametrize("point, price", [
    # Objective gradient (5, 3), the active limit's (1, 1): with the first variable at a bound
    # the price holds over the second alone, 3 / 1; with both free it is the least-squares 4.
    ((0.0, 0.4), 3.0), ((1.0, 0.4), 3.0), ((0.4, 0.6), 4.0)])
def test_a_price_is_taken_over_the_free_variables_only(point, price):
    from quorvane.targeting import optimise
    from quorvane.targeting.flights import Trial
    active = problems.Limit(quantity=None, name="active", bound=-2.0, upper=True)
    idle = problems.Limit(quantity=None, name="idle", bound=-2.0, upper=True)
    problem = type("P", (), {"variables": [_variable("a", -3.0, -1.0),
                                           _variable("b", -1.0, 1.0)],
                             "limits": [active, idle], "goals": []})
    # Margins 0.004 (within 0.005 of its bound: active) and 0.02 (not).
    best = Trial(index=1, point=point, values=point, residuals=np.array([]), objective=1.0,
                 limit_values=[-2.008, -2.04], margins=[0.004, 0.02])
    # Rows: objective, the two margins, the two limit values.
    jacobian = np.array([[5.0, 3.0], [-0.5, -0.5], [7.0, -2.0], [1.0, 1.0], [-3.5, 1.0]])
    prices = optimise._prices(problem, lambda p, iteration: (best, jacobian), best, best)
    assert [(p.name, p.active) for p in prices] == [("active", True), ("idle", False)]
    assert prices[0].price == pytest.approx(price, rel=1e-9)
    assert prices[1].price is None


def test_a_finite_difference_at_the_upper_bound_steps_back_into_the_range():
    from quorvane.targeting.flights import fly_probes
    flights = _FakeFlights(lambda u: 2.0 * u[0] - 3.0 * u[1])
    probes, steps = fly_probes(flights, (1.0, 0.0), [0.01, 0.02])
    assert steps == [-0.01, 0.02]
    assert [p.point for p in probes] == [(0.99, 0.0), (1.0, 0.02)]


class _DiscFlights:
    """Trials of a problem written here: maximise x + y with x and y the scaled point, the goal
    x - y = 0.2 within 0.1 and the limit x^2 + y^2 <= 0.5."""

    def __init__(self):
        from quorvane.targeting.flights import Budget
        self.trials, self.budget, self._known = [], Budget(100000), {}

    def fly(self, points):
        from quorvane.targeting.flights import Trial
        flown = []
        for p in points:
            p = tuple(min(1.0, max(0.0, float(u))) for u in p)
            if p not in self._known:
                self.budget.spend(1)
                x, y = p
                error = (x - y - 0.2) / 0.1
                disc = x * x + y * y
                self._known[p] = Trial(index=len(self.trials) + 1, point=p, values=p,
                                       achieved=[x - y], errors=[error],
                                       residuals=np.array([error]), limit_values=[disc],
                                       margins=[(0.5 - disc) / 0.5], objective=x + y)
                self.trials.append(self._known[p])
            flown.append(self._known[p])
        return flown


@pytest.mark.parametrize("feasibility", [False, True])
def test_from_an_infeasible_start_the_optimum_holds_its_goal_band(feasibility):
    """From (1, 1), outside the limit and off the goal, straight or first made feasible by
    least squares, to the closed-form optimum: on the circle x^2 + y^2 = 0.5,
    (x + y)^2 = 1 - (x - y)^2 is largest where x - y is least, at the goal's band edge
    0.2 - 0.1 x 0.1 = 0.19 (the band a tenth of its tolerance)."""
    from types import SimpleNamespace
    from quorvane.targeting import optimise
    goal = problems.Goal(quantity=SimpleNamespace(text="x-y", flight="f"), name="x - y",
                         target=0.2, tolerance=0.1)
    limit = problems.Limit(quantity=None, name="disc", bound=0.5, upper=True)
    problem = SimpleNamespace(variables=[_variable("x", 0.0, 1.0), _variable("y", 0.0, 1.0)],
                              goals=[goal], limits=[limit], method="SLSQP",
                              objective=SimpleNamespace(maximise=True))
    flights = _DiscFlights()
    start = flights.fly([(1.0, 1.0)])[0]
    assert not start.limits_met and start.worst > 1
    noise = optimise.Noise([], [1e-6, 1e-6], 0.0, np.full(5, 1e-12))
    jacobian = optimise._Jacobian(problem, flights, [], None, noise)
    if feasibility:  # least squares alone finds a point inside the disc and the band
        restored = optimise._restore(problem, flights, jacobian, start.point, start, [0, 1],
                                     optimise.FEASIBILITY_EVALUATIONS)
        x, y = restored
        assert x * x + y * y <= 0.5 * (1 + 1e-6) and abs(x - y - 0.2) <= 0.01 + 1e-4
    optimise._search(problem, flights, jacobian, start.point, start, 1.0, noise, feasibility)
    best = optimise._best(problem, flights.trials)
    assert optimise._feasible(problem, best)
    assert best.objective == pytest.approx(np.sqrt(1 - 0.19 ** 2), abs=1e-4)
    assert best.achieved[0] == pytest.approx(0.19, abs=1e-4)


@pytest.mark.parametrize("starts, seed", [(2, 0), (5, 0), (9, 3)])
def test_the_starts_are_the_start_values_and_one_point_in_each_part_of_every_range(starts,
                                                                                    seed):
    from quorvane.targeting import optimise
    origin = (0.25, 0.5, 0.75)
    points = list(optimise._starts(origin, starts, seed))
    assert len(points) == starts and points[0] == origin
    for i in range(len(origin)):
        parts = sorted(int(p[i] * (starts - 1)) for p in points[1:])
        assert parts == list(range(starts - 1))
