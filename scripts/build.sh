#!/usr/bin/env bash
# Installs what is missing and builds. Environment: BUILD_DIR (default build), BUILD_TYPE
# (default Release), SANITIZE=ON for AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
      -DQUORVANE_SANITIZE="${SANITIZE:-OFF}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
