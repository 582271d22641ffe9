#!/usr/bin/env bash
# Installs what building and the tests need, builds, and runs every test. OTHER_MACHINE=1 runs
# the Python tests once more as on other machines of this kind (tests/other_machine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${OTHER_MACHINE:-0}" in
  0|1) ;;
  *) echo "ERROR: OTHER_MACHINE must be 0 or 1, not \"$OTHER_MACHINE\"" >&2; exit 2 ;;
esac
bash scripts/build.sh test
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"${JOBS:-$(nproc)}"
if [ "${OTHER_MACHINE:-0}" = 1 ]; then
  bash tests/other_machine.sh "${BUILD_DIR:-build}"
fi
