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

. "$root/bench/flown_examples.sh"
build_both "$reference" "$candidate"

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
