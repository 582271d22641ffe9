#!/usr/bin/env bash
# Campaign targets of quorvane-mc on the bundled sounding rocket, measured in one run by
# bench/mc_bench.py (the printed lines name each target): builds the Release tree with the
# benchmarks (BUILD_DIR, default build-bench) first.
# Usage: bash bench/mc_bench.sh [--jobs J] [--cases N] [--big N] [--one N] [--rounds R]
#                               [--sensitivity N] [--efficiency]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BENCH=ON >/dev/null
cmake --build "$build" -j"${BUILD_JOBS:-6}" >/dev/null
exec /usr/bin/python3 "$root/bench/mc_bench.py" "$build" "$@"
