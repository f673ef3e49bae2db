#!/usr/bin/env bash
# Bounded fuzzing of start-up from a table file: builds the libFuzzer target
# with the fuzz preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# seeds it with valid tables of several shapes written by the store itself,
# and runs it for about a minute on two processes. Fails on any crash, leak,
# sanitizer report, broken promise, hang or out-of-memory.
#
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz);
# FUZZ_SECONDS the length of the run (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/deps.sh fuzz

build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target TableFileFuzzer TableFileSeeds

bin=$(cd "$build/Fuzz" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarn-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin/TableFileSeeds" "$work/seeds"
mkdir "$work/corpus"

# Inputs are tables of a few KiB; every reservation must stay far below the
# malloc limit, and one input must never take seconds.
cd "$work"
set +e
"$bin/TableFileFuzzer" -fork=2 -max_total_time="$seconds" -max_len=16384 \
  -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
  corpus seeds >fuzz.log 2>&1
status=$?
set -e
tail -n 15 fuzz.log
if [ "$status" -ne 0 ] || ls crash-* leak-* oom-* timeout-* >/dev/null 2>&1; then
  echo "fuzz: the table-file fuzzer found a failing input (exit $status)" >&2
  for artifact in crash-* leak-* oom-* timeout-*; do
    [ -e "$artifact" ] && { echo "--- $artifact:" >&2; od -A d -t x1 "$artifact" | head -n 20 >&2; }
  done
  exit 1
fi
echo "fuzz: no failure in ${seconds}s"
