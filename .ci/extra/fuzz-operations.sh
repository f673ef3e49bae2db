#!/usr/bin/env bash
# Bounded fuzzing of the public operations against a model of the store
# (Fuzz/OperationsFuzzer.cpp): builds the libFuzzer target with the fuzz
# preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer), seeds it with
# a few fixed random operation streams, and runs it for about 45 seconds on
# two processes. Fails on any crash, leak, sanitizer report, model mismatch,
# hang or out-of-memory.
#
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz);
# FUZZ_SECONDS the length of the run (default 45).
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/deps.sh fuzz

build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-45}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target OperationsFuzzer
bin=$(cd "$build/Fuzz" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/pellarn-opsfuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus"
# One seed per memory-cache budget, each a stream of 64 operations.
RANDOM=7
for budget in 0 1 2 3; do
  {
    printf "\\x$(printf %02x $budget)"
    for _ in $(seq 192); do printf "\\x$(printf %02x $((RANDOM % 256)))"; done
  } >"$work/seeds/seed-$budget"
done

cd "$work"
set +e
"$bin/OperationsFuzzer" -fork=2 -max_total_time="$seconds" -max_len=200 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus seeds >fuzz.log 2>&1
status=$?
set -e
tail -n 12 fuzz.log
if [ "$status" -ne 0 ] || ls crash-* leak-* oom-* timeout-* >/dev/null 2>&1; then
  echo "fuzz-operations: the operations fuzzer found a failing input (exit $status)" >&2
  grep -m 5 -E "OperationsFuzzer:|ERROR|SUMMARY" fuzz.log >&2 || true
  for artifact in crash-* leak-* oom-* timeout-*; do
    [ -e "$artifact" ] && { echo "--- $artifact:" >&2; od -A d -t x1 "$artifact" | head -n 20 >&2; }
  done
  exit 1
fi
