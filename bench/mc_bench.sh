#!/usr/bin/env bash
# Campaign throughput of quorvane-mc on the bundled sounding rocket (output interval 0.1 s):
#   1. 10,000 cases with --jobs J (default: all cores), against the 30 s target;
#   2. parallel efficiency from 1 to J jobs on the same EFF_CASES cases (target >= 80%);
#   3. per-case overhead: a --jobs 1 case against the same flight run bare, straight from a
#      prepared case directory (target < 10% of the case's own run time).
# Usage: bash bench/mc_bench.sh   (QUORVANE_EXE=... to use a built simulator; JOBS, CASES,
#        EFF_CASES, BARE_RUNS to change the sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}
cases=${CASES:-10000}
eff_cases=${EFF_CASES:-1500}
bare_runs=${BARE_RUNS:-300}

# The campaign tool runs from a build tree; the simulator is that tree's unless QUORVANE_EXE names
# another.
build=${BUILD_DIR:-build-bench-mc}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvane quorvane_python >/dev/null
export QUORVANE_EXE=${QUORVANE_EXE:-$root/$build/quorvane}
mc=$root/$build/bin/quorvane-mc

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The example campaign with another number of cases; its base file stays where it is.
campaign() {
  /usr/bin/python3 - "$root/examples/sounding/campaign.json" "$1" "$work/c$1.json" <<'EOF'
import json, os, sys
doc = json.load(open(sys.argv[1]))
doc["cases"] = int(sys.argv[2])
doc["base"] = os.path.join(os.path.dirname(sys.argv[1]), doc["base"])
json.dump(doc, open(sys.argv[3], "w"))
EOF
  echo "$work/c$1.json"
}

# "... in 19.52 s on --jobs 15, ... simulator's own time 25.1 ms per case ..." and the largest
# resident set of the campaign's processes [kB] -> "19.52 25.1 81234"
run_mc() {
  /usr/bin/time -f "rss %M" /usr/bin/python3 "$mc" "$1" --jobs "$2" -o "$work/out" \
    2>&1 | tail -2 | tr '\n' ' ' |
    sed -E 's/.* in ([0-9.]+) s on .*own time ([0-9.]+) ms per case.*rss ([0-9]+).*/\1 \2 \3/'
  echo
}

echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r t_big own_big rss_big < <(run_mc "$(campaign "$cases")" "$jobs")
read -r t_many own_many rss_many < <(run_mc "$(campaign "$eff_cases")" "$jobs")
read -r t_one own_one rss_one < <(run_mc "$(campaign "$eff_cases")" 1)

# The same flight, run bare: one prepared case directory (its tables linked, its trajectory file
# a link to /dev/null, as quorvane-mc leaves it), spawned straight from a tight loop.
read -r bare_wall bare_own < <(/usr/bin/python3 - "$root/examples/sounding" "$QUORVANE_EXE" \
                                 "$bare_runs" "$work/bare" <<'EOF'
import os, re, sys, time
example, exe, runs, case = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
os.makedirs(os.path.join(case, "output"))
os.symlink(os.path.join(example, "CA_sounding.csv"), os.path.join(case, "CA_sounding.csv"))
os.symlink(os.devnull, os.path.join(case, "output", "sounding_dynamics_1.csv"))
os.chdir(case)
actions = [(os.POSIX_SPAWN_OPEN, 1, "console.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
wall = own = 0.0
for _ in range(runs):
    start = time.perf_counter()
    pid = os.posix_spawn(exe, [exe, os.path.join(example, "param_sample.json")], os.environ,
                         file_actions=actions)
    os.waitpid(pid, 0)
    wall += time.perf_counter() - start
    own += int(re.search(rb"Processing time: (\d+)", open("console.txt", "rb").read()).group(1))
print(f"{wall / runs * 1e3:.2f} {own / runs:.2f}")
EOF
)

/usr/bin/python3 - "$cases" "$jobs" "$t_big" "$own_big" "$eff_cases" "$t_many" "$t_one" \
                   "$own_one" "$bare_wall" "$bare_own" "$rss_big" "$rss_many" <<'EOF'
import sys
cases, jobs, t_big, own_big, eff, t_many, t_one, own_one, bare, bare_own, rss_big, rss_many = \
    sys.argv[1:]
cases, jobs, eff = int(cases), int(jobs), int(eff)
t_big, own_big, t_many, t_one, own_one, bare, bare_own = map(
    float, (t_big, own_big, t_many, t_one, own_one, bare, bare_own))
per_case = t_one / eff * 1e3
efficiency = t_one / (jobs * t_many)
# The cases' flights differ from the base flight, so each side is taken without its own time
# inside main (the Processing time, truncated to ms alike on both sides).
outside_bare = bare - bare_own
overhead = (per_case - own_one) - outside_bare
print(f"{cases} cases, --jobs {jobs}: {t_big:.1f} s ({cases / t_big:.0f} cases/s; target < 30 s)"
      f"; simulator's own time {own_big:.1f} ms per case under that load")
print(f"parallel efficiency 1 -> {jobs} jobs ({eff} cases): {t_one:.1f} s -> {t_many:.2f} s, "
      f"{100 * efficiency:.0f}% (target >= 80%)")
print(f"per case at --jobs 1: {per_case:.2f} ms, of which {own_one:.2f} ms inside the "
      f"simulator's main")
print(f"the base flight run bare: {bare:.2f} ms, of which {bare_own:.2f} ms inside its main and "
      f"{outside_bare:.2f} ms its process start-up and exit")
print(f"per-case overhead of quorvane-mc (case directory, spawn, result parsing, hand-over): "
      f"{overhead:.2f} ms = {100 * overhead / (own_one + outside_bare):.1f}% of the case's own "
      f"run time, {own_one + outside_bare:.2f} ms (target < 10%)")
print(f"largest process: {int(rss_many) / 1024:.0f} MB for {eff} cases, "
      f"{int(rss_big) / 1024:.0f} MB for {cases}")
EOF
