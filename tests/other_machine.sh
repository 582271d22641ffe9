#!/usr/bin/env bash
# Runs the Python tests of a build again as on other machines of this kind: first with numpy's
# widest vector instructions switched off (a CPU of another generation takes other summation
# paths, so sums differ in their last bits) on two processors kept busy by other work (a slower
# machine), then with numpy at its baseline instructions only. A test that passes only as the
# tests run here depends on this machine: on the last bits of a library's arithmetic, or on its
# speed.
#   bash tests/other_machine.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "ERROR: no test build in $build (run bash scripts/test.sh first)" >&2
  exit 2
fi
# The vector instructions numpy dispatches to on this processor: the widest of them, and all.
read -r widest all < <(/usr/bin/python3 - <<'PY'
from numpy.core._multiarray_umath import __cpu_features__ as f, __cpu_dispatch__ as d
on = [k for k in d if f.get(k)]
wide = ([k for k in on if k.startswith("AVX512")]
        or [k for k in on if k in ("AVX2", "FMA3", "AVX", "F16C")])
print(",".join(wide) or "-", ",".join(on) or "-")
PY
)
[ "$widest" = - ] && widest="" && all=""  # numpy dispatches to nothing here: nothing to switch off
# Two processors of those this process may use, each shared with a busy loop for the first run.
read -r first second < <(/usr/bin/python3 -c \
  'import os; print(*sorted(os.sched_getaffinity(0))[:2])')
busy=()
trap '[ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true' EXIT
for cpu in "$first" "$second"; do taskset -c "$cpu" sh -c 'while :; do :; done' & busy+=($!); done
echo "== Python tests with numpy without ${widest//,/ }, on two busy processors"
NPY_DISABLE_CPU_FEATURES="${widest//,/ }" \
  taskset -c "$first,$second" ctest --test-dir "$build" --output-on-failure -j2 -R _py
kill "${busy[@]}"; wait "${busy[@]}" 2>/dev/null || true; busy=()
if [ "$all" != "$widest" ]; then
  echo "== Python tests with numpy at its baseline instructions only"
  NPY_DISABLE_CPU_FEATURES="${all//,/ }" \
    ctest --test-dir "$build" --output-on-failure -j"${JOBS:-$(nproc)}" -R _py
fi
