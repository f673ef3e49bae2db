# Sourced by every script in .ci/extra: strict mode, the repository's root as
# the working directory, and the steps several of them take.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Sets $work to a new temporary directory, removed when the script exits.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/pellarn-$1-XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# Builds the named targets with the default preset.
build_default() {
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)" --target "$@"
}

# Installs the fuzzing tools and builds the named targets with the fuzz
# preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# FUZZ_BUILD_DIR (default build/fuzz); sets $bin to the fuzzers' directory.
build_fuzzers() {
  bash scripts/deps.sh fuzz
  local build=${FUZZ_BUILD_DIR:-build/fuzz}
  cmake --preset fuzz -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "$@"
  bin=$(cd "$build/Fuzz" && pwd)
}

# Runs a libFuzzer command line in the current directory with its output in
# fuzz.log, shows the last Tail lines, and fails naming Name when it exited
# with an error or left a crash, leak, out-of-memory or timeout input, each
# shown in hex; Pattern picks further lines of the log to show then.
run_fuzzer() {
  local name=$1 tail_lines=$2 pattern=$3 status
  shift 3
  set +e
  "$@" >fuzz.log 2>&1
  status=$?
  set -e
  tail -n "$tail_lines" fuzz.log
  local artifacts
  artifacts=$(shopt -s nullglob; echo crash-* leak-* oom-* timeout-*)
  if [ "$status" -ne 0 ] || [ -n "$artifacts" ]; then
    echo "$name found a failing input (exit $status)" >&2
    [ -z "$pattern" ] || grep -m 5 -E "$pattern" fuzz.log >&2 || true
    for artifact in crash-* leak-* oom-* timeout-*; do
      [ -e "$artifact" ] && { echo "--- $artifact:" >&2; od -A d -t x1 "$artifact" | head -n 20 >&2; }
    done
    exit 1
  fi
}

# Runs of a reliability workload keep about one core busy each, so they run
# side by side, one per core: start_run Name Command... starts Command in the
# background with its output in $work/Name.txt, once fewer runs than cores
# are running; finish_runs waits for all of them, prints each output whole in
# the order they were started and fails naming every run that failed.
declare -A running=()
started=()
failed=()
reap_run() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  [ "$status" -eq 0 ] || failed+=("${running[$pid]} (exit $status)")
  unset "running[$pid]"
}
start_run() {
  local name=$1
  shift
  while [ "${#running[@]}" -ge "$(nproc)" ]; do reap_run; done
  "$@" >"$work/$name.txt" 2>&1 &
  running[$!]=$name
  started+=("$name")
}
finish_runs() {
  while [ "${#running[@]}" -gt 0 ]; do reap_run; done
  local name
  for name in "${started[@]}"; do cat "$work/$name.txt"; done
  [ "${#failed[@]}" -eq 0 ] || { printf '%s: failed: %s\n' "$1" "${failed[*]}" >&2; return 1; }
}
