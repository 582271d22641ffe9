#!/usr/bin/env bash
# Regenerates the stored outputs that the golden test compares with: for every example, its
# console without the processing-time line, and each trajectory file gzip-compressed without a
# name or time stamp (an unchanged file stays byte-identical, so the commit shows exactly the
# files that changed). Run it when a change of the outputs is intended, and commit the result.
#
# Usage: bash tests/golden/update.sh      BUILD_DIR: the build to use (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
build_dir=${BUILD_DIR:-build}
[ -f "$build_dir/CMakeCache.txt" ] || cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target quorvane -j"$(nproc)" >/dev/null
executable=$(cd "$build_dir" && pwd)/quorvane

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for param in examples/*/param_sample.json; do
  example=$(dirname "$param")
  name=$(basename "$example")
  work="$scratch/$name"
  mkdir -p "$work"
  find "$example" -maxdepth 1 -type f -exec cp {} "$work" \;
  (cd "$work" && "$executable" param_sample.json >console.full)
  golden="tests/golden/$name"
  rm -rf "$golden"
  mkdir -p "$golden"
  grep -v '^Processing time: ' "$work/console.full" >"$golden/console.txt" || true
  for file in "$work"/output/*.csv; do
    gzip -9 -n -c "$file" >"$golden/$(basename "$file").gz"
  done
  # The run summary without the one line that varies from run to run.
  for file in "$work"/output/*_summary.json; do
    grep -v '"processing_time_ms"' "$file" | gzip -9 -n -c >"$golden/$(basename "$file").gz"
  done
done
git status --short -- tests/golden
