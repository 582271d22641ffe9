#!/usr/bin/env bash
# Installs what building and flying need, builds, and flies the bundled orbital launcher. Its
# trajectory files are written to examples/launcher/output/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd examples/launcher
"../../${BUILD_DIR:-build}/quorvane" param_sample.json
echo "Trajectory files: examples/launcher/output/"
