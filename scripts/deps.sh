#!/usr/bin/env bash
# Installs the Debian packages that a command of this repository needs, when
# any is missing:
#
#   scripts/deps.sh demo    a compiler, CMake, make and OpenSSL (scripts/demo.sh)
#   scripts/deps.sh test    and GoogleTest, Google Benchmark, clang (the clang
#                           preset), and hiredis, xxHash and the Redis server
#                           and client for the remote tier's tests
#   scripts/deps.sh remote  what the remote tier needs (scripts/cluster.sh)
#   scripts/deps.sh fuzz    and clang with its fuzzing runtime (the fuzz preset)
#   scripts/deps.sh bench   and the peers' libraries pellarn-bench compares with
#                           (RocksDB, LMDB, SQLite; each is left out when absent)
#   scripts/deps.sh ci      and Ninja and ccache (.ci/run builds with Ninja, and
#                           its later builds take the default preset's objects
#                           through ccache)
#
# Several may be given; none means test. Installing needs root or sudo and a
# package index; without them it says in one line what to install by hand
# and fails, and it needs neither when nothing is missing.
set -euo pipefail

packages=()
want() { packages+=("$@"); }
[ $# -gt 0 ] || set -- test
for need in "$@"; do
  case "$need" in
    demo) want g++ cmake make libssl-dev ;;
    test) want g++ cmake make libssl-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
      libhiredis-dev libxxhash-dev redis-server redis-tools clang ;;
    remote) want g++ cmake make libssl-dev pkg-config libhiredis-dev libxxhash-dev \
      redis-server redis-tools ;;
    fuzz) want g++ cmake make libssl-dev clang libclang-rt-14-dev ;;
    bench) want g++ cmake make libssl-dev pkg-config libbenchmark-dev \
      librocksdb-dev liblmdb-dev libsqlite3-dev ;;
    ci) want g++ cmake make ninja-build ccache ;;
    *)
      echo "deps: unknown need '$need' (demo, test, remote, fuzz, bench or ci)" >&2
      exit 2
      ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian system, nothing checked; make sure you have: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

by_hand() {
  echo "deps: $1; install by hand: apt-get install ${missing[*]}" >&2
  exit 1
}

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || by_hand "not root and no sudo"
  # Asking for a password only makes sense with someone there to type it.
  sudo -n true 2>/dev/null || [ -t 0 ] || by_hand "not root, and sudo needs a password"
  sudo=(sudo)
fi

echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# Another apt-get may hold the lock for a while; wait for it rather than fail.
apt=("${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 -qq)
if ! "${apt[@]}" update >/dev/null 2>&1; then
  # An index from an earlier update may still serve; the install tells.
  echo "deps: could not update the package index; trying the one there is" >&2
fi
"${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null ||
  by_hand "apt-get could not install them (no package index or no network?)"
