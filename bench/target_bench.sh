#!/usr/bin/env bash
# Targeting and optimisation on the bundled problems (examples/*/*.json with "goals" or an
# "objective"): for each, the flights flown, the iterations, the wall time of the whole command
# (start-up, figure and files included) and of the search alone, against the targets (targeting:
# under 60 flights for the sounding rocket, under 300 for a launcher problem, under a minute
# each; optimisation: under 2 minutes, an optimum that no neighbour beats). Then the solved
# parameter file is flown by the program itself, from a folder of the example's tables (or the
# output folder, where the solved tables are), and every goal's, limit's and the objective's
# value of its run summary must print as the target command's table printed it ("same to the
# printed digit"); the whole flight report must be the same numbers.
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
    flights = len((out / "flights.csv").read_text().splitlines()) - 1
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
