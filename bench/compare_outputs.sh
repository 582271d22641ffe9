#!/usr/bin/env bash
# Flies every example (examples/*/param_sample.json of the working tree) with a reference build
# and with a candidate build, and compares every output file byte for byte (the run summaries
# without their processing time), and the console output apart from its processing-time line.
# Exits 1 when anything differs.
#
# Usage: bench/compare_outputs.sh [REFERENCE [CANDIDATE]]
#   REFERENCE: a git revision (default HEAD) or the path of a source tree (for a reference that is
#   not committed). CANDIDATE: the same kinds; default the working tree, built in BUILD_DIR
#   (default build-bench). JOBS: the build parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=${1:-HEAD}
candidate=${2:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# build SOURCE BUILD_DIR: SOURCE is a directory or a git revision.
build() {
  local source=$1
  if [ ! -d "$source" ]; then
    source="$2-source"
    mkdir -p "$source"
    git -C "$root" archive "$1" | tar -x -C "$source"
  fi
  echo "building $1 in $2"
  cmake -S "$source" -B "$2" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" -j"${JOBS:-$(nproc)}" --target quorvane >/dev/null
}

build "$reference" "$scratch/reference-build"
reference_exe="$scratch/reference-build/quorvane"
if [ -n "$candidate" ]; then
  build "$candidate" "$scratch/candidate-build"
  candidate_exe="$scratch/candidate-build/quorvane"
else
  build "$root" "${BUILD_DIR:-$root/build-bench}"
  candidate_exe="${BUILD_DIR:-$root/build-bench}/quorvane"
fi

# fly EXECUTABLE EXAMPLE_DIR WORK_DIR: a clean copy of the example, flown in WORK_DIR.
fly() {
  mkdir -p "$3"
  find "$2" -maxdepth 1 -type f -exec cp {} "$3" \;
  local status=0
  (cd "$3" && "$1" param_sample.json >console.full 2>console.err) || status=$?
  grep -v '^Processing time: ' "$3/console.full" >"$3/console.txt" || true
  # The run summary's processing time varies from run to run like the console's.
  for summary in "$3"/output/*_summary.json; do
    [ -f "$summary" ] && sed -i '/"processing_time_ms"/d' "$summary"
  done
  echo "$status" >"$3/status.txt"
}

different=0
for param in "$root"/examples/*/param_sample.json; do
  example=$(dirname "$param")
  name=$(basename "$example")
  fly "$reference_exe" "$example" "$scratch/reference/$name"
  fly "$candidate_exe" "$example" "$scratch/candidate/$name"

  problems=""
  if ! diff -r -q "$scratch/reference/$name/output" "$scratch/candidate/$name/output" \
       >"$scratch/diff.txt" 2>&1; then
    problems="$(tr '\n' ';' <"$scratch/diff.txt")"
  fi
  for f in console.txt console.err status.txt; do
    cmp -s "$scratch/reference/$name/$f" "$scratch/candidate/$name/$f" || problems="$problems $f differs;"
  done
  files=$(find "$scratch/candidate/$name/output" -type f 2>/dev/null | wc -l)
  bytes=$(cat "$scratch/candidate/$name"/output/* 2>/dev/null | wc -c)
  if [ -z "$problems" ]; then
    printf "%-12s identical: %d output files (%d bytes), console and exit status\n" \
           "$name" "$files" "$bytes"
  else
    printf "%-12s DIFFERENT: %s\n" "$name" "$problems"
    different=1
  fi
done
exit "$different"
