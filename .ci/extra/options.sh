#!/usr/bin/env bash
# Build options: the two combinations that are not the presets' configure
# and build on their own: the library alone (every PELLARN_BUILD_* option
# off), and the benchmarks without the tests. The presets cover everything
# on. They take the default preset's flags, so that under .ci/run, whose
# compiler cache holds the default preset's objects, only what differs is
# compiled again; every link is made anew.
source "$(dirname "$0")/../preamble.bash"

make_work options

build() {
  local name=$1
  shift
  echo "--- $name: $*"
  cmake -S . -B "$work/$name" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    "$@" >/dev/null
  cmake --build "$work/$name" -j "$(nproc)" >/dev/null
}

build library-only -DPELLARN_BUILD_TESTS=OFF -DPELLARN_BUILD_BENCHMARKS=OFF \
  -DPELLARN_BUILD_TOOLS=OFF -DPELLARN_BUILD_FUZZERS=OFF
build benchmarks-without-tests -DPELLARN_BUILD_TESTS=OFF -DPELLARN_BUILD_BENCHMARKS=ON
echo "options: both combinations configured and built"
