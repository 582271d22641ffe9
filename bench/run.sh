#!/usr/bin/env bash
# Builds the simulator in Release and flies every example (examples/*/param_sample.json) several
# times, printing for each: the median wall time of a run, the trajectory rows written, the
# evaluations of the equations of motion and the peak resident memory.
#
# Usage: bench/run.sh [RUNS]            RUNS defaults to 5
# Environment: BUILD_DIR (default build-bench), RHS=0 to skip the evaluation count.
#
# The evaluations are counted once per example, as the calls of RocketStage::operator() recorded
# by valgrind's callgrind: the count is a property of the flight, not of the machine, and needs no
# counter in the program. Wall times include starting the process; the peak memory is the
# "Maximum resident set size" of /usr/bin/time -v, the largest over the runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
build=${BUILD_DIR:-$root/build-bench}

for tool in /usr/bin/time cmake; do
  command -v "$tool" >/dev/null || { echo "ERROR: $tool is missing (bash scripts/setup.sh test)" >&2; exit 1; }
done
count_rhs=${RHS:-1}
if [ "$count_rhs" != 0 ] && ! command -v valgrind >/dev/null; then
  echo "valgrind is missing: no evaluation count" >&2
  count_rhs=0
fi

# The benchmark binary is built alongside: "$build"/bench/quorvane_bench.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target quorvane quorvane_bench >/dev/null
exe="$build/quorvane"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Sum of the calls recorded for the stage record's system function. Callgrind names a function in
# full once and by its number afterwards.
rhs_calls() {
  awk '
    function name_of(s,   id, rest) {
      if (match(s, /^\([0-9]+\)/)) {
        id = substr(s, 2, RLENGTH - 2); rest = substr(s, RLENGTH + 2)
        if (rest != "") names[id] = rest
        return names[id]
      }
      return s
    }
    /^fn=/    { name_of(substr($0, 4)); next }
    /^cfn=/   { callee = name_of(substr($0, 5)); next }
    /^calls=/ { if (index(callee, "RocketStage::operator()(") == 1) { split(substr($0, 7), f, " "); total += f[1] } }
    END { print total + 0 }' "$1"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Release build: $exe; $runs runs per example"
printf "%-12s %14s %10s %14s %14s\n" example "median wall[s]" rows "RHS evals" "peak RSS[KiB]"
for param in "$root"/examples/*/param_sample.json; do
  example=$(dirname "$param")
  name=$(basename "$example")
  work="$scratch/$name"
  mkdir -p "$work"
  find "$example" -maxdepth 1 -type f -exec cp {} "$work" \;

  : >"$scratch/walls"
  peak=0
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/output"
    start=$(date +%s%N)
    (cd "$work" && /usr/bin/time -v -o "$scratch/time.txt" "$exe" param_sample.json >/dev/null)
    end=$(date +%s%N)
    echo "$(( (end - start) / 1000 ))" >>"$scratch/walls"
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.txt")
    (( rss > peak )) && peak=$rss
  done
  wall=$(median <"$scratch/walls" | awk '{ printf "%.3f", $1 / 1e6 }')

  rows=0
  for csv in "$work"/output/*.csv; do
    [ -e "$csv" ] || continue
    rows=$(( rows + $(wc -l <"$csv") - 1 ))  # less the header line
  done

  rhs="-"
  if [ "$count_rhs" != 0 ]; then
    rm -rf "$work/output"
    (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$scratch/callgrind.out" \
        "$exe" param_sample.json >/dev/null 2>"$scratch/valgrind.log")
    rhs=$(rhs_calls "$scratch/callgrind.out")
  fi
  printf "%-12s %14s %10s %14s %14s\n" "$name" "$wall" "$rows" "$rhs" "$peak"
done
