#!/usr/bin/env bash
# The sanitizer run: configures a separate build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-sanitize/ beside build/, or the folder
# given), builds everything and runs the whole suite once, the tests that
# need a display under Xvfb. Leak reports go through scripts/sanitize.supp,
# undefined-behaviour reports through scripts/sanitize-ubsan.supp.
#
#   bash scripts/sanitize.sh [BUILD_DIR] [extra ctest arguments...]
#
# JOBS sets the build's and ctest's parallelism (default 3). The fuzz targets
# have their own instrumented build (fuzz/), so they are left out here.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-$top/build-sanitize}"
shift || true
jobs="${JOBS:-3}"
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

bash "$top/scripts/install-deps.sh"
# The suites' own preparation steps (the page-script tests' npm packages), as
# scripts/test.sh runs them: a fresh clone has none of them yet.
for step in "$top"/scripts/prepare.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$top}"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJEX_FUZZ=OFF \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"$jobs"

# Every finding fails its test: ASan aborts, UBSan halts, leaks are errors.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$top/scripts/sanitize.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$top/scripts/sanitize-ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# GTK's accessibility bridge keeps what it read from the session bus for the
# process and never frees it; no test uses accessibility, so it stays off.
export NO_AT_BRIDGE=1
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest -j"$jobs" --timeout 900 --output-on-failure "$@"
