#!/usr/bin/env bash
# Builds the library and the tool (the demo preset, which needs only a
# compiler, CMake and OpenSSL) and runs the demonstration: a small store
# filled past its capacity, read back, reopened and compacted.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" --target pellarn
exec ./build/demo/Tools/pellarn demo "$@"
