"""What a solved problem leaves: the solved parameter file and its flight report, the tables of
variables, goals and limits, every flight flown, and the convergence figure."""

import csv
import json
import pathlib

from .. import files
from ..texts import plain
from .problem import LIMIT_SLACK, tables_flown

SOLVED = "solved.json"
FILES = (SOLVED, "solved_summary.json", "table.txt", "flights.csv", "convergence.png")


class OutputError(Exception):
    """A file of the results that cannot be written; the message names it."""


def write(solution, directory):
    """Writes every file of FILES into `directory` (created if missing), and every table the
    vehicle flies with (the solved ones where variables change tables), so that the program
    flies the solution from `directory`; returns their paths."""
    directory = pathlib.Path(directory)
    paths = [directory / name for name in FILES]
    try:
        directory.mkdir(parents=True, exist_ok=True)
        paths += _write_tables(solution, directory)
        _write_text(paths[0], json.dumps(solution.parameters, indent=4, ensure_ascii=False) + "\n")
        # The report of the solution's flight, as the program writes it for the solved file.
        report = dict(solution.run.summary, parameter_file=SOLVED)
        _write_text(paths[1], json.dumps(report, indent=4) + "\n")
        _write_text(paths[2], table(solution) + "\n")
        _write_flights(solution, paths[3])
        _figure(solution, paths[4])
    except OSError as error:
        raise OutputError(f"{error.filename or directory}: cannot write: {error.strerror}") \
            from None
    return paths


def _write_tables(solution, directory):
    problem = solution.problem
    columns = problem.columns(solution.best.values)
    written = []
    for name in sorted(tables_flown(problem.parameters)):
        target = directory / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if name in (problem.tables or {}):
            _write_text(target, problem.tables[name].text(columns.get(name)))
        else:
            files.write_bytes(target, files.read_bytes(problem.base_dir / name))
        written.append(target)
    return written


def _write_text(path, text):
    files.write_text(path, text)


def table(solution):
    """The variables (start, solution, bounds and whether one holds it), the goals (target,
    tolerance, achieved, error in tolerances) and the limits of the closest flight, as text."""
    problem, best = solution.problem, solution.best
    sections = [[("variable", "start", "solution", "lower", "upper", "bound")]]
    for variable, value, point in zip(problem.variables, best.values, best.point):
        bound = "lower" if point <= 1e-6 else "upper" if point >= 1 - 1e-6 else ""
        sections[0].append((variable.name, _number(variable.start), _number(value, 10),
                            _number(variable.lower), _number(variable.upper), bound))
    if problem.goals:
        sections.append([("goal", "target", "tolerance", "achieved", "error [tol]", "")])
        for goal, achieved, error in zip(problem.goals, best.achieved, best.errors):
            target = "0 (the point)" if goal.target is None else _number(goal.target)
            sections[-1].append((goal.name, target, _number(goal.tolerance), _number(achieved),
                                 f"{error:+.3g}", "within" if abs(error) <= 1 else "OFF"))
    if problem.limits:
        sections.append([("limit", "", "", "achieved", "margin", "")])
        for limit, value, margin in zip(problem.limits, best.limit_values, best.margins):
            sections[-1].append((limit.name, "max" if limit.upper else "min",
                                 _number(limit.bound), _number(value), f"{margin:+.3g}",
                                 "met" if margin >= -LIMIT_SLACK else "NOT MET"))
    if solution.optimum is not None:
        sections += _optimum_sections(solution.optimum)
    widths = [max(len(row[c]) for rows in sections for row in rows) for c in range(6)]
    lines = []
    for rows in sections:
        if lines:
            lines.append("")
        for row in rows:
            cells = [row[0].ljust(widths[0])] + [cell.rjust(w) for cell, w in zip(row[1:5],
                                                                                  widths[1:5])]
            lines.append("  ".join(cells + [row[5]]).rstrip())
    return "\n".join(lines)


def _optimum_sections(optimum):
    """The objective at the start and the solution, each constraint with its price, and the
    points of the optimality check."""
    sense = "max" if optimum.maximise else "min"
    sections = [[("objective", "sense", "start", "solution", "gain", ""),
                 (optimum.name, sense, _number(optimum.start), _number(optimum.objective, 10),
                  f"{optimum.objective - optimum.start:+.6g}", "")]]
    rows = [("constraint", "kind", "bound", "value", "price", "")]
    for p in optimum.prices:
        rows.append((p.name, p.kind, "" if p.bound is None else _number(p.bound),
                     _number(p.value), f"{p.price:.4g}" if p.holds else "",
                     _price_note(p)))
    sections.append(rows)
    if optimum.noise is not None:
        rows = [("measured noise", "", "", "", "noise", "")]
        rows += [(name, "", "", "", f"{noise:.3g}", "") for name, noise in optimum.noise.quantities]
        sections.append(rows)
    if optimum.neighbours:
        rows = [("optimality check", "value", "objective", "feasible", "better", "")]
        for n in optimum.neighbours:
            rows.append((n.variable, _number(n.value), "" if n.objective is None else
                         _number(n.objective, 10), "yes" if n.feasible else "no",
                         "BETTER" if n.better else "no", n.note))
        sections.append(rows)
    return sections


def _price_note(price):
    """Whether a constraint is active, and its price's check: the re-solved changes of the
    optimum per unit with the bound moved down and up."""
    if not price.active:
        return ""
    if price.price is None:
        return "active"
    resolved = ", ".join("none" if r is None else f"{r:.4g}" for r in price.resolved)
    if price.resolved == (None, None):
        return "active; price not checked"
    return f"active; re-solved {resolved}" + ("" if price.holds else
                                             f": the price {price.price:.4g} does not hold")


def verdict(solution):
    """One line: whether the goals are reached (and an optimum found), with the flights and the
    time it took."""
    flights = (f"{solution.flights} flights, {len(solution.iterates)} iterations, "
               f"{solution.wall_time_s:.2f} s at {solution.jobs} job"
               f"{'s' * (solution.jobs > 1)}; {solution.stop}")
    optimum = solution.optimum
    if optimum is not None and solution.best.reached:
        checked = ("the optimality NOT CHECKED" if not optimum.checked else
                   f"no neighbour of {len(optimum.neighbours)} feasible and better"
                   if optimum.optimal else "a NEIGHBOUR IS FEASIBLE AND BETTER")
        return (f"optimum: {optimum.name} {optimum.objective:.8g} (start {optimum.start:.8g}), "
                f"every constraint met, {checked} ({flights})")
    if solution.success:
        return f"every goal within its tolerance ({flights})"
    best = solution.best
    missed = [g.name for g, e in zip(solution.problem.goals, best.errors) if abs(e) > 1]
    unmet = [limit.name for limit, m in zip(solution.problem.limits, best.margins)
             if m < -LIMIT_SLACK]
    return ("NOT REACHED: " + "; ".join([f"goal {name} off" for name in missed]
                                        + [f"limit {name} not met" for name in unmet])
            + f"; the closest flight is written ({flights})")


def _number(value, digits=8):
    return f"{value:.{digits}g}"


def _write_flights(solution, path):
    """One row per flight in the order flown: its iteration (empty for a finite-difference or
    trial flight), the variables, each goal's and limit's value, the worst goal error and why a
    flight failed."""
    problem = solution.problem
    iteration = {trial.index: k for k, trial in enumerate(solution.iterates)}
    with files.writing(path, newline="") as file:
        out = csv.writer(file, lineterminator="\n")
        out.writerow(["flight", "iteration"] + [v.name for v in problem.variables]
                     + [g.name for g in problem.goals] + [limit.name for limit in problem.limits]
                     + ["worst goal error[tolerances]", "failure"])
        for trial in solution.trials:
            failed = trial.failure is not None
            out.writerow([trial.index, iteration.get(trial.index, "")]
                         + [repr(x) for x in trial.values]
                         + ([""] * (len(problem.goals) + len(problem.limits)) if failed else
                            [repr(x) for x in trial.achieved + trial.limit_values])
                         + ["" if failed else repr(trial.worst), trial.failure or ""])


def _figure(solution, path):
    """Worst goal error against flights flown: every flight, the solver's iterations and the
    solution, on a log scale with the tolerance marked."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    floor = 1e-4  # a goal hit exactly is drawn here, on the log scale

    def worst(trial):
        return max(trial.worst, floor)

    if solution.optimum is not None:
        return _optimisation_figure(solution, path, plt, floor)
    flown = [t for t in solution.trials if t.failure is None]
    path_taken = list(solution.iterates)
    if not path_taken or path_taken[-1] is not solution.best:
        path_taken.append(solution.best)
    figure, axes = plt.subplots(figsize=(7.0, 4.2), dpi=110)
    axes.semilogy([t.index for t in flown], [worst(t) for t in flown], ".", color="0.65",
                  label="every flight (finite differences and trial steps)")
    axes.semilogy([t.index for t in path_taken], [worst(t) for t in path_taken], "o-",
                  color="C0", label="iterations")
    axes.semilogy([solution.best.index], [worst(solution.best)], "*", color="C2", ms=14,
                  label="solution")
    axes.axhline(1.0, color="C3", ls="--", lw=1, label="tolerance")
    failed = [t.index for t in solution.trials if t.failure is not None]
    if failed:
        axes.plot(failed, [max(worst(t) for t in flown) * 2] * len(failed), "x", color="C3",
                  label="failed flights")
    axes.set_xlabel("flights flown")
    axes.set_ylabel("worst goal error [tolerances]")
    axes.set_title(plain(solution.problem.name) + f": {solution.flights} flights, "
                   + ("every goal within its tolerance" if solution.success else "not reached"))
    axes.set_xlim(0, max(solution.flights, 1) + 1)
    axes.set_ylim(bottom=min(worst(t) for t in flown) / 3)
    axes.grid(True, which="major", alpha=0.3)
    axes.legend(fontsize=8, loc="lower left")
    figure.tight_layout()
    files.save_figure(figure, path)
    plt.close(figure)


def _optimisation_figure(solution, path, plt, floor):
    """The objective, the worst goal error and the worst limit excess of each iteration, and
    whether the optimisation converged: a feasible optimum that no neighbour beats."""
    iterates = [t for t in solution.iterates if t.failure is None]
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(7.0, 5.6), dpi=110, sharex=True)
    steps = range(len(iterates))
    top.plot(steps, [t.objective for t in iterates], "o-", color="C0", ms=3)
    top.axhline(solution.best.objective, color="C2", ls="--", lw=1,
                label=f"solution {solution.best.objective:.8g}")
    top.set_ylabel(solution.optimum.name, usetex=False, parse_math=False)
    top.legend(fontsize=8, loc="lower right")
    if solution.problem.goals:
        bottom.semilogy(steps, [max(t.worst, floor) for t in iterates], "o-", color="C1", ms=3,
                        label="worst goal error [tolerances]")
    if solution.problem.limits:
        bottom.semilogy(steps, [max(floor, -min(t.margins)) for t in iterates], "s-", color="C4",
                        ms=3, label="worst limit excess [parts of the limit]")
    bottom.axhline(1.0, color="C3", ls="--", lw=1, label="a goal's tolerance")
    bottom.set_ylim(bottom=floor / 3)
    bottom.set_xlabel("iteration")
    bottom.legend(fontsize=8, loc="upper right")
    for axes in (top, bottom):
        axes.grid(True, which="major", alpha=0.3)
    state = "converged" if solution.success else "not converged"
    top.set_title(f"{solution.problem.name}: {len(iterates)} iterations, {solution.flights} "
                  f"flights, {state}", parse_math=False)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)
