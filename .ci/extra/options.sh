#!/usr/bin/env bash
# Build options: the two combinations that are not the presets' configure
# and build on their own, without optimisation to keep it cheap: the library
# alone (every PELLARN_BUILD_* option off), and the benchmarks without the
# tests. The presets cover everything on.
source "$(dirname "$0")/../preamble.bash"

make_work options

build() {
  local name=$1
  shift
  echo "--- $name: $*"
  cmake -S . -B "$work/$name" -DCMAKE_BUILD_TYPE= "$@" >/dev/null
  cmake --build "$work/$name" -j "$(nproc)" >/dev/null
}

build library-only -DPELLARN_BUILD_TESTS=OFF -DPELLARN_BUILD_BENCHMARKS=OFF \
  -DPELLARN_BUILD_TOOLS=OFF -DPELLARN_BUILD_FUZZERS=OFF
build benchmarks-without-tests -DPELLARN_BUILD_TESTS=OFF -DPELLARN_BUILD_BENCHMARKS=ON
echo "options: both combinations configured and built"
