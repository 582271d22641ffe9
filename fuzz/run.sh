#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each for a bounded time on top of a scratch copy of its seed corpus, all three at once.
# Fails on any finding: a crash, a sanitizer report, an uncaught exception, a broken invariant or
# an input that runs longer than the timeout. Findings are kept in <build dir>/findings/.
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_SECONDS per target (default 60).
#
# The targets write every input to a file and read it back: their working directories are on
# /dev/shm when it is there, which makes the table target some five times faster than on disk.
# The loader takes inputs up to 512 KiB, so that nesting deep enough to exhaust the stack (some
# 50,000 levels) stays within reach; its seed of that depth is made here rather than kept.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir="$root/${FUZZ_BUILD_DIR:-build-fuzz}"
seconds=${FUZZ_SECONDS:-60}
targets=(loader table lookup2d)

bash scripts/setup.sh test
cmake -S fuzz -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

scratch=$(mktemp -d)
work=$scratch
if [ -d /dev/shm ] && [ -w /dev/shm ]; then work=$(mktemp -d /dev/shm/quorvane-fuzz-XXXXXX); fi
trap 'rm -rf "$scratch" "$work"' EXIT
for target in "${targets[@]}"; do
    cp -r "fuzz/corpus/$target" "$scratch/corpus-$target"
    max_len=8192
    if [ "$target" = loader ]; then
        max_len=524288
        python3 -c 'import sys; sys.stdout.write("{\"\":" * 50000 + "1" + "}" * 50000)' \
            >"$scratch/corpus-loader/nested_50000_objects.json"
    fi
    options=(-max_total_time="$seconds" -timeout=10 -max_len="$max_len" -print_final_stats=1
             -artifact_prefix="$scratch/finding-$target-")
    [ -f "fuzz/$target.dict" ] && options+=(-dict="$root/fuzz/$target.dict")
    # The targets work in a directory of their own under TMPDIR; the scratch holds what a
    # crashed run leaves behind.
    TMPDIR="$work" "$build_dir/fuzz_$target" "${options[@]}" "$scratch/corpus-$target" \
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
