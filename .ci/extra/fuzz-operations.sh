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
source "$(dirname "$0")/../preamble.bash"

seconds=${FUZZ_SECONDS:-45}
build_fuzzers OperationsFuzzer
make_work opsfuzz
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
run_fuzzer "fuzz-operations: the operations fuzzer" 12 "OperationsFuzzer:|ERROR|SUMMARY" \
  "$bin/OperationsFuzzer" -fork=2 -max_total_time="$seconds" -max_len=200 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 corpus seeds
