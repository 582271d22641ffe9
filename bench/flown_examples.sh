# Sourced by compare_outputs.sh and compare_states.sh: the two builds of the simulator and the
# examples flown with each. Expects `root` (the working tree) and `scratch` (a scratch folder).

# build SOURCE BUILD_DIR [PATCH]: SOURCE is a directory or a git revision; PATCH, a patch file
# applied to the revision's files before building (a directory is built as it is).
build() {
  local source=$1 patch=${3:-}
  if [ -n "$patch" ] && [ -d "$source" ]; then
    echo "ERROR: a patch applies to a git revision, not to the directory $source" >&2; exit 1
  fi
  if [ ! -d "$source" ]; then
    git -C "$root" rev-parse --verify -q "$1^{commit}" >/dev/null ||
      { echo "ERROR: $1 is neither a directory nor a git revision of $root" >&2; exit 1; }
    source="$2-source"
    mkdir -p "$source"
    git -C "$root" archive "$1" | tar -x -C "$source"
  fi
  if [ -n "$patch" ]; then
    patch -s -p1 -d "$source" --no-backup-if-mismatch <"$patch" ||
      { echo "ERROR: $patch does not apply to $1" >&2; exit 1; }
    echo "building $1 with $patch in $2"
  else
    echo "building $1 in $2"
  fi
  cmake -S "$source" -B "$2" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$2" -j"${JOBS:-$(nproc)}" --target quorvane >/dev/null
}

# build_both REFERENCE [CANDIDATE]: sets reference_exe and candidate_exe; without a candidate,
# the working tree built in BUILD_DIR (default build-bench). The reference is patched with
# reference_patch where the caller set it.
build_both() {
  build "$1" "$scratch/reference-build" "${reference_patch:-}"
  reference_exe="$scratch/reference-build/quorvane"
  if [ -n "${2:-}" ]; then
    build "$2" "$scratch/candidate-build"
    candidate_exe="$scratch/candidate-build/quorvane"
  else
    build "$root" "${BUILD_DIR:-$root/build-bench}"
    candidate_exe="${BUILD_DIR:-$root/build-bench}/quorvane"
  fi
}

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
