#!/usr/bin/env bash
# Packaging check: installs the default build into a temporary prefix, then
# builds the example consumer against the installed package alone (no
# source tree on its include path) and runs it.
source "$(dirname "$0")/../preamble.bash"

make_work consumer
build_default PellarnCore PellarnModule pellarn
cmake --install build/default --prefix "$work/prefix" >/dev/null

# Every installed header compiles on its own against the installed headers
# alone: the install ships each header that another one includes.
for header in "$work"/prefix/include/pellarn/*.h "$work"/prefix/include/pellarn/Core/*.h; do
  echo "#include \"$header\"" | ${CXX:-c++} -std=c++20 -fsyntax-only -x c++ \
    -I"$work/prefix/include/pellarn" - || { echo "consumer: $header does not compile alone" >&2; exit 1; }
done

cmake -S examples/consumer -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/build" -j "$(nproc)"
"$work/build/app" "$work/cache"
"$work/prefix/bin/pellarn" stat --dir "$work/cache" >/dev/null
echo "consumer: built and ran against the installed package"
