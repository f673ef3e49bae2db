#!/usr/bin/env bash
# The bounded crash test: a cache workload killed with SIGKILL at random
# moments, checked after every kill, with table saves after every change
# (MaxSaveDelayMs 0) and with deferred saves (50 ms). Fails when any cycle
# finds wrong bytes, a key never written, a table naming missing files, a
# rejected table or a failed start-up, or, with saves after every change, an
# item known stored that went missing. About 60 cycles, well under a minute
# of kills on two cores.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target crash-test
bin=build/default/Reliability/crash-test

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin" --cycles 30 --dir "$work/immediate" --save-delay-ms 0
"$bin" --cycles 30 --dir "$work/deferred" --save-delay-ms 50
