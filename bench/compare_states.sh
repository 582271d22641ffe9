#!/usr/bin/env bash
# The flight to the integrator's tolerance: flies every example (examples/*/param_sample.json of
# the working tree) with a reference build and with a candidate build, and prints for every
# trajectory file and state column (mass, ECI position and velocity) the largest change between
# the two at the same output times, against its bound: 1e-6 of the column's largest magnitude or
# the integrator's absolute tolerance (1e-9), whichever is larger. Also the rows only one side
# has (a flight that lands a little earlier or later). Exits 1 when a change exceeds its bound
# or a file is missing on one side. For changes that must not move anything, compare_outputs.sh
# compares every byte.
#
# Usage: bench/compare_states.sh [REFERENCE [CANDIDATE]] [--patch FILE]   (as compare_outputs.sh)
# --patch FILE flies the reference revision with FILE applied to it (patch -p1), e.g. a fix made
# since ported onto it (bench/reference/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
revisions=()
reference_patch=
while [ $# -gt 0 ]; do
  case "$1" in
    --patch)
      [ $# -ge 2 ] || { echo "ERROR: --patch needs a file" >&2; exit 2; }
      [ -f "$2" ] || { echo "ERROR: no patch file $2" >&2; exit 2; }
      reference_patch=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2 ;;
    *) revisions+=("$1"); shift ;;
  esac
done
[ ${#revisions[@]} -le 2 ] || { echo "ERROR: at most a reference and a candidate" >&2; exit 2; }
reference=${revisions[0]:-HEAD}
candidate=${revisions[1]:-}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. "$root/bench/flown_examples.sh"
build_both "$reference" "$candidate"

for param in "$root"/examples/*/param_sample.json; do
  example=$(dirname "$param")
  name=$(basename "$example")
  fly "$reference_exe" "$example" "$scratch/reference/$name"
  fly "$candidate_exe" "$example" "$scratch/candidate/$name"
done
/usr/bin/python3 "$root/bench/state_changes.py" "$scratch/reference" "$scratch/candidate"
