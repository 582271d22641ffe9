#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a bounded time on top of a scratch copy of its seed corpus, all three at once.
# Fails on any finding: a crash, a sanitizer report, an uncaught exception, a broken invariant or
# an input that runs longer than the timeout. Findings are kept in <build dir>/findings/.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_SECONDS per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="$root/${FUZZ_BUILD_DIR:-build-fuzz}"
seconds=${FUZZ_SECONDS:-60}
targets=(loader table lookup2d)

bash scripts/setup.sh
cmake -S fuzz -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in "${targets[@]}"; do
    cp -r "fuzz/corpus/$target" "$scratch/corpus-$target"
    options=(-max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1
             -artifact_prefix="$scratch/finding-$target-")
    [ -f "fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
    # The targets work in a directory of their own under TMPDIR; the scratch holds what a
    # crashed run leaves behind.
    TMPDIR="$scratch" "$build_dir/fuzz_$target" "${options[@]}" "$scratch/corpus-$target" \
        >"$scratch/$target.log" 2>&1 &
    echo $! >"$scratch/$target.pid"
done

status=0
for target in "${targets[@]}"; do
    if wait "$(cat "$scratch/$target.pid")"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
        echo "fuzz_$target: ${runs:-?} executions in ${seconds} s, no finding"
    else
        status=1
        echo "fuzz_$target: FINDING"
        grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)' "$scratch/$target.log" | tail -n 40
        mkdir -p "$build_dir/findings"
        cp "$scratch"/finding-"$target"-* "$build_dir/findings/" 2>/dev/null || true
    fi
done
[ "$status" -eq 0 ] || echo "Inputs of the findings: $build_dir/findings/"
exit "$status"
