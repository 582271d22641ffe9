#!/usr/bin/env bash
# Installs what is missing and builds: `bash scripts/build.sh` the simulator, its tools and its
# Python package; `bash scripts/build.sh test` those and the tests. Environment: BUILD_DIR
# (default build), BUILD_TYPE (default Release), SANITIZE=ON for AddressSanitizer and
# UndefinedBehaviorSanitizer, JOBS (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-run}
bash scripts/setup.sh "$mode"
build_dir=${BUILD_DIR:-build}
testing=OFF
[ "$mode" = test ] && testing=ON
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
      -DQUORVANE_SANITIZE="${SANITIZE:-OFF}" -DBUILD_TESTING="$testing" >/dev/null
cmake --build "$build_dir" -j"${JOBS:-$(nproc)}"
