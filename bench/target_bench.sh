#!/usr/bin/env bash
# Targeting and optimisation on the bundled problems (examples/*/*.json with "goals" or an
# "objective"): for each, the flights flown, the iterations, the wall time of the whole command
# (start-up, figure and files included) and of the search alone, against the targets (targeting:
# under 60 flights for the sounding rocket, under 300 for a launcher problem, under a minute
# each; optimisation: under 2 minutes, an optimum that no neighbour beats). Then the solved
# parameter file is flown by the program itself, from a folder of the example's tables (or the
# output folder, where the solved tables are), and every goal's, limit's and the objective's
# value of its run summary must print as the target command's table printed it ("same to the
# printed digit"); the whole flight report must be the same numbers. Then the optimisations'
# noise, prices and sweeps (below).
# Usage: bash bench/target_bench.sh   (BUILD_DIR=... to use another build tree, default build;
#        JOBS=N to fly N flights at once instead of one per variable)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j6 --target quorvane quorvane_python quorvane_python_core >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH="$root/$build/python" /usr/bin/python3 - "$root" "$build" "$work" "${JOBS:-}" <<'EOF'
import json, pathlib, subprocess, sys, time
from quorvane.targeting import problem as problems

root, build, work, jobs = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3]), sys.argv[4]
command = root / build / "bin" / "quorvane-target"
program = root / build / "quorvane"
print(f"{'problem':<32} {'flights':>7} {'iter':>4} {'search':>8} {'command':>8} {'target':>6}  "
      f"flown again")
failed = False
for path in sorted((root / "examples").glob("*/*.json")):
    doc = json.loads(path.read_text())
    optimising = "objective" in doc
    if "goals" not in doc and not optimising:
        continue
    out = work / path.stem
    started = time.monotonic()
    done = subprocess.run([str(command), str(path), "-o", str(out), "-q"]
                          + (["--jobs", jobs] if jobs else []), capture_output=True, text=True)
    wall = time.monotonic() - started
    verdict = done.stdout.splitlines()[-2]
    flights = int(verdict.split(" flights, ")[0].rsplit("(", 1)[1])  # checks' flights too
    iterations = sum(1 for row in (out / "flights.csv").read_text().splitlines()[1:]
                     if row.split(",")[1])
    search = float(verdict.split(" iterations, ")[1].split(" s ")[0])
    limit = 60 if path.parent.name == "sounding" else 300
    met = done.returncode == 0 and (wall < 120 if optimising else flights < limit and wall < 60)

    # The solved file, flown by the program from a folder of the example's tables, or of the
    # solved tables where the problem changes tables.
    again = work / f"{path.stem}_again"
    again.mkdir()
    solved_tables = sorted(t for t in out.glob("*.csv") if t.name != "flights.csv")
    for table in (solved_tables or path.parent.glob("*.csv")):
        (again / table.name).symlink_to(table)
    (again / "solved.json").write_bytes((out / "solved.json").read_bytes())
    subprocess.run([str(program), "--no-trajectory", "solved.json"], cwd=again, check=True,
                   capture_output=True)
    name = json.loads((out / "solved.json").read_text())["name(str)"]
    flown = json.loads((again / "output" / f"{name}_summary.json").read_text())
    checked = problems.load(path)
    printed = {}  # each name's first line: its goal or limit row (the constraint rows follow)
    for line in (out / "table.txt").read_text().splitlines():
        printed.setdefault(line.split("  ")[0], line + "  ")
    same = True
    for goal in checked.goals:
        same &= f"  {goal.quantity.value(flown):.8g}  " in printed[goal.name]
    for limit in checked.limits:
        same &= f"  {limit.quantity.value(flown):.8g}  " in printed[limit.name]
    if optimising and checked.objective.quantity is not None:
        same &= f"  {checked.objective.quantity.value(flown):.10g}  " in \
            printed[checked.objective.name]
    stated = json.loads((out / "solved_summary.json").read_text())
    strip = lambda s: [{k: v for k, v in f.items() if k not in ("trajectory_file", "rows")}
                       for f in s["flights"]]
    same &= strip(flown) == strip(stated)
    failed |= not (met and same)
    print(f"{path.parent.name + '/' + path.name:<32} {flights:>7} {iterations:>4} "
          f"{search:>7.2f}s {wall:>7.2f}s {'met' if met else 'MISSED':>6}  "
          f"{'same goals, same report' if same else 'DIFFERENT'}")
sys.exit(1 if failed else 0)
EOF

# The optimisations: each quantity's measured noise and each price with its check, then the best
# objective over a sweep of a max-Q limit (the launcher's 28 to 31 kPa, the sounding rocket's
# 110 to 130 kPa over its thrust coefficient and elevation offset), which must not fall by more
# than the solver's tolerance as the limit rises. Each point must exit 0 unless its limit lies
# below the least max-Q that any flight meeting the other constraints can have (that problem
# solved first, from several starts, with max-Q as the objective to minimise): there no flight is
# feasible, and the point must exit 1.
PYTHONPATH="$root/$build/python" /usr/bin/python3 - "$root" "${JOBS:-}" <<'EOF'
import copy, json, pathlib, sys
import quorvane
from quorvane.targeting import solver

root, jobs = pathlib.Path(sys.argv[1]), int(sys.argv[2]) if sys.argv[2] else None
failed = False
for path in sorted((root / "examples").glob("*/*.json")):
    if "objective" not in json.loads(path.read_text()):
        continue
    solution = quorvane.target(str(path), jobs=jobs)
    print(f"{path.parent.name}/{path.name}: {solution.optimum.name} "
          f"{solution.optimum.objective:.8g} ({solution.flights} flights, "
          f"{solution.wall_time_s:.1f} s)")
    for name, noise in solution.optimum.noise.quantities:
        print(f"    noise of {name}: {noise:.3g}")
    for price in solution.optimum.prices:
        if price.price is not None:  # printed only where it holds
            print(f"    price of {price.name}: {price.price:.4g} per unit; re-solved at -1 % and "
                  f"+1 %: " + ", ".join("none" if r is None else f"{r:.4g}"
                                        for r in price.resolved)
                  + ("" if price.holds else ": does not hold, not printed"))

sounding = {"base": str(root / "examples/sounding/param_sample.json"),
            "objective": {"flight": "stage 1", "quantity": "apogee.altitude_m", "sense": "max"},
            "variables": [{"path": ["stage1", "thrust", "thrust coefficient[-]"],
                           "lower": 0.7, "upper": 1.3},
                          {"path": ["stage1", "attitude", "elevation offset[deg]"],
                           "lower": -5, "upper": 3}],
            "limits": [{"flight": "stage 1", "max": 0,
                        "quantity": "ascent max dynamic pressure.dynamic_pressure_Pa"}]}
launcher = json.loads((root / "examples/launcher/max_payload_400km.json").read_text())
launcher["base"] = str(root / "examples/launcher" / launcher["base"])
for name, doc, limits in (("sounding", sounding, range(110000, 130001, 2500)),
                          ("launcher", launcher, range(28000, 31001, 500))):
    least = copy.deepcopy(doc)
    least["objective"] = {"flight": doc["limits"][0]["flight"], "sense": "min",
                          "quantity": doc["limits"][0]["quantity"]}
    least["limits"] = doc["limits"][1:]
    floor = quorvane.target(least, jobs=jobs, starts=6)
    print(f"{name}: the least max-Q of a feasible flight {floor.optimum.objective:.6g} Pa "
          f"({'exit 0' if floor.success else 'EXIT 1'}, {floor.flights} flights, "
          f"{floor.wall_time_s:.1f} s)")
    failed |= not floor.success
    values = []
    for bound in limits:
        swept = copy.deepcopy(doc)
        swept["limits"][0]["max"] = bound
        solution = quorvane.target(swept, jobs=jobs)
        values.append(solution.optimum.objective if solution.best.reached else None)
        feasible = bound >= floor.optimum.objective
        print(f"{name} max-Q <= {bound / 1000:g} kPa: {solution.optimum.name} "
              f"{solution.optimum.objective:.8g}, {'exit 0' if solution.success else 'exit 1'}"
              f"{'' if feasible else ' (no feasible flight)'}, "
              f"{solution.flights} flights, {solution.wall_time_s:.1f} s")
        failed |= solution.success != feasible
    # The solver's tolerance on the objective: SOLVER_TOLERANCE of its scale (the start's
    # apogee, the payload's range).
    tolerance = solver.SOLVER_TOLERANCE * (abs(solution.optimum.start) if name == "sounding"
                                           else 200.0)
    reached = [v for v in values if v is not None]  # a closest flight is no optimum
    falls = [b - a for a, b in zip(reached, reached[1:]) if b - a < -tolerance]
    print(f"{name}: non-decreasing within {tolerance:.3g}: "
          + ("yes" if not falls else "NO (falls " + ", ".join(f"{f:.3g}" for f in falls) + ")"))
    failed |= bool(falls)
sys.exit(1 if failed else 0)
EOF
