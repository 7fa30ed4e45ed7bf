#!/usr/bin/env bash
# Configures and builds the project into ./build (or $JEX_BUILD_DIR): every
# target of the normal build, or only the targets named
# (bash scripts/build.sh jex_program builds the program and what it loads).
# The fuzz tree is not part of it (scripts/test.sh builds it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${JEX_BUILD_DIR:-$root/build}"
# Compiler-cache hits across checkouts in other folders.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
# The folder of the checkout stays out of the cache key (it would otherwise
# enter it through the debug information's compile folder).
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
