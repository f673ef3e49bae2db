#!/usr/bin/env bash
# Builds and runs every test under the default, ASan+UBSan, TSan and clang
# presets (the clang build checks the lock rules at compile time).
#   scripts/test.sh                 all four
#   scripts/test.sh default asan    a chosen subset
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan clang)
jobs=$(nproc)

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  grep -h "^fault matrix:" "build/$preset/Testing/Temporary/LastTest.log" 2>/dev/null || true
done
