#!/usr/bin/env bash
# Builds the default preset and runs the demonstration: a small store filled
# past its capacity, read back, reopened and compacted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target pellarn
exec ./build/default/Tools/pellarn demo "$@"
