#!/usr/bin/env bash
# The cost of one evaluation of the equations of motion and of one flight, the working tree
# against a reference revision built beside it and measured in the same run. Absolute times on a
# shared machine vary by tens of percent; times measured side by side, in turn, and instruction
# counts do not. Each figure is printed as "name: ref X, tree Y: ratio R", R = Y / X (below 1:
# the working tree is faster):
#   1. BM_EquationsOfMotion and BM_EquationsOfMotion/sounding [ns], both sides in turn, ROUNDS
#      times: the best of each side's medians of 5 repetitions;
#   2. the instructions of one flight of every example without its trajectory files
#      (`quorvane --no-trajectory`, callgrind), in all and in RocketStage::operator();
#   3. Vehicle.fly(rows=False) of the sounding example and of the small rocket in
#      bench/small_rocket [ms per flight], both sides in turn, ROUNDS times: the best median of
#      200 flights.
# Both sides fly the working tree's examples, and both benchmarks are built from the working
# tree's bench/ (bench/standalone: the benchmark source against either side's simulator), so that
# the same benchmark measures both even where the reference's own benchmark is older.
#
# Usage: bench/compare_speed.sh [REFERENCE]   REFERENCE: a git revision (default main)
# Environment: BUILD_DIR (default build-bench) for the working tree, REFERENCE_BUILD_DIR (default
# build-reference, one tree per commit) for the reference, ROUNDS (default 3), JOBS (build
# parallelism, default 4).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-main}
build=${BUILD_DIR:-$root/build-bench}
reference_build=${REFERENCE_BUILD_DIR:-$root/build-reference}
rounds=${ROUNDS:-3}
python=/usr/bin/python3  # Debian's, for which the package's compiled module is built
for tool in cmake git valgrind callgrind_annotate "$python"; do
  command -v "$tool" >/dev/null ||
    { echo "ERROR: $tool is missing (bash scripts/setup.sh test)" >&2; exit 1; }
done
commit=$(git -C "$root" rev-parse --short "$reference^{commit}" 2>/dev/null) ||
  { echo "ERROR: $reference is no git revision of $root" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The reference is unpacked and built once per commit: an archive's files carry the commit's
# time, so a build tree must never see the files of another commit.
reference_dir="$reference_build/$commit"
if [ ! -d "$reference_dir/source" ]; then
  mkdir -p "$reference_dir/source.partial"
  git -C "$root" archive "$commit" | tar -x -C "$reference_dir/source.partial"
  mv "$reference_dir/source.partial" "$reference_dir/source"
fi

# build SOURCE BUILD_DIR BENCH_DIR OWN_BENCH: the simulator and its Python package from SOURCE in
# BUILD_DIR, and the working tree's benchmarks against SOURCE's simulator in BENCH_DIR, all in
# Release. OWN_BENCH is QUORVANE_BENCH for BUILD_DIR: ON for the working tree's, which
# bench/run.sh and bench/mc_bench.sh configure so too; SOURCE's own benchmarks are not built here.
build() {
  { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH="$4" -DBUILD_TESTING=OFF &&
    cmake --build "$2" -j"${JOBS:-4}" --target quorvane quorvane_python quorvane_python_core
  } >/dev/null || { echo "ERROR: building $1 in $2 failed" >&2; exit 1; }
  { cmake -S "$root/bench/standalone" -B "$3" -DCMAKE_BUILD_TYPE=Release \
      -DQUORVANE_SOURCE_DIR="$1" &&
    cmake --build "$3" -j"${JOBS:-4}" --target quorvane_bench
  } >/dev/null ||
    { echo "ERROR: building the working tree's benchmarks against $1 in $3 failed" >&2; exit 1; }
}
echo "building $reference ($commit) in $reference_dir and the working tree in $build"
build "$reference_dir/source" "$reference_dir/build" "$reference_dir/bench" OFF
build "$root" "$build" "$build/compare-bench" ON
builds=("$reference_dir/build" "$build")
benches=("$reference_dir/bench" "$build/compare-bench")

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"

# ratio NAME UNIT DIGITS SCALE REF TREE: prints the figure's line, REF and TREE divided by SCALE
# ("nan": not measured).
ratio() {
  "$python" -c 'import sys
name, unit, digits = sys.argv[1], sys.argv[2], int(sys.argv[3])
scale, ref, tree = (float(v) for v in sys.argv[4:])
ref, tree = ref / scale, tree / scale
value = lambda v: f"{v:.{digits}f}{unit}" if v == v else "not measured"
r = tree / ref if ref > 0 else float("nan")
print(f"{name}: ref {value(ref)}, tree {value(tree)}: ratio {r:.3f}")' \
    "$@"
}

# keep_least FILE: "name value" lines on stdin, merged into FILE holding each name's least value.
keep_least() {
  touch "$1"
  cat - "$1" | awk '{ if (!($1 in least) || $2 < least[$1]) least[$1] = $2 }
                    END { for (n in least) print n, least[n] }' >"$1.new"
  mv "$1.new" "$1"
}
least() { awk -v n="$2" '$1 == n { print $2 }' "$1"; }

# 1. One evaluation of the equations of motion [ns]: the medians of one benchmark run.
evaluation_medians() {
  "$1/bench/quorvane_bench" --benchmark_filter='^BM_EquationsOfMotion(/sounding)?$' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json 2>"$scratch/bench.err" |
    "$python" -c 'import json, sys
scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print(b["run_name"], b["real_time"] * scale[b["time_unit"]])' ||
    { echo "ERROR: $1/bench/quorvane_bench failed:" >&2; cat "$scratch/bench.err" >&2; exit 1; }
}

# 3. Vehicle.fly(rows=False) [ms]: the median of 200 flights of the vehicle in FOLDER, as NAME.
fly_median() {  # BUILD FOLDER NAME
  PYTHONPATH="$1/python" "$python" - "$1/python" "$2" "$3" <<'EOF'
import pathlib, statistics, sys, time
import quorvane
package = pathlib.Path(quorvane.__file__).resolve()
if pathlib.Path(sys.argv[1]).resolve() not in package.parents:
    sys.exit(f"ERROR: quorvane imported from {package}, not from {sys.argv[1]}")
vehicle = quorvane.Vehicle("param_sample.json", workdir=sys.argv[2])
for _ in range(50):  # warmed up, as the benchmarks are
    vehicle.fly(rows=False)
times = []
for _ in range(200):
    start = time.perf_counter()
    vehicle.fly(rows=False)
    times.append(time.perf_counter() - start)
print(sys.argv[3], 1e3 * statistics.median(times))
EOF
}

for ((r = 0; r < rounds; r++)); do
  for i in 0 1; do
    evaluation_medians "${benches[$i]}" | keep_least "$scratch/best$i"
    fly_median "${builds[$i]}" "$root/examples/sounding" fly_sounding |
      keep_least "$scratch/best$i"
    fly_median "${builds[$i]}" "$root/bench/small_rocket" fly_small_rocket |
      keep_least "$scratch/best$i"
  done
done
for name in BM_EquationsOfMotion BM_EquationsOfMotion/sounding; do
  ratio "$name" " ns" 0 1 "$(least "$scratch/best0" "$name")" "$(least "$scratch/best1" "$name")"
done

# 2. Instructions of one flight without its trajectory files, in all and in the equations of
# motion (RocketStage::operator() with all it calls; "nan" where callgrind does not see it, as
# when it is inlined).
instructions() {  # EXECUTABLE EXAMPLE_DIR -> "total rhs"
  local work="$scratch/flight"
  rm -rf "$work" && mkdir -p "$work"
  find "$2" -maxdepth 1 -type f -exec cp {} "$work" \;
  (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$1" \
     --no-trajectory param_sample.json >/dev/null 2>"$work/valgrind.log") ||
    { echo "ERROR: $1 --no-trajectory failed in a copy of $2:" >&2
      cat "$work/valgrind.log" >&2; exit 1; }
  local total rhs
  total=$(awk '/^(summary|totals):/ { print $2; exit }' "$work/callgrind.out")
  rhs=$(callgrind_annotate --inclusive=yes "$work/callgrind.out" 2>/dev/null |
        awk '/RocketStage::operator\(\)\((const )?std::array/ {
               gsub(",", "", $1); print $1; exit }')
  echo "$total ${rhs:-nan}"
}
for param in "$root"/examples/*/param_sample.json; do
  example=$(dirname "$param")
  name=$(basename "$example")
  figures0=$(instructions "${builds[0]}/quorvane" "$example")
  figures1=$(instructions "${builds[1]}/quorvane" "$example")
  read -r total0 rhs0 <<<"$figures0"
  read -r total1 rhs1 <<<"$figures1"
  ratio "$name instructions per flight (--no-trajectory)" " million" 2 1e6 "$total0" "$total1"
  ratio "$name instructions in RocketStage::operator()" " million" 2 1e6 "$rhs0" "$rhs1"
done

for vehicle in sounding small_rocket; do
  ratio "$vehicle Vehicle.fly(rows=False)" " ms" 3 1 "$(least "$scratch/best0" "fly_$vehicle")" \
    "$(least "$scratch/best1" "fly_$vehicle")"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
