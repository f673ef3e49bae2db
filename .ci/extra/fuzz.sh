#!/usr/bin/env bash
# Bounded fuzzing of start-up from a table file: builds the libFuzzer target
# with the fuzz preset (clang, AddressSanitizer, UndefinedBehaviorSanitizer),
# seeds it with valid tables of several shapes written by the store itself,
# and runs it for about a minute on two processes. Fails on any crash, leak,
# sanitizer report, broken promise, hang or out-of-memory.
#
# FUZZ_BUILD_DIR overrides the build directory (default build/fuzz);
# FUZZ_SECONDS the length of the run (default 60).
source "$(dirname "$0")/../preamble.bash"

seconds=${FUZZ_SECONDS:-60}
build_fuzzers TableFileFuzzer TableFileSeeds
make_work fuzz
"$bin/TableFileSeeds" "$work/seeds"
mkdir "$work/corpus"

# Inputs are tables of a few KiB; every reservation must stay far below the
# malloc limit, and one input must never take seconds.
cd "$work"
run_fuzzer "fuzz: the table-file fuzzer" 15 "" \
  "$bin/TableFileFuzzer" -fork=2 -max_total_time="$seconds" -max_len=16384 \
  -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 corpus seeds
echo "fuzz: no failure in ${seconds}s"
