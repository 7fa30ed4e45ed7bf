#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
# Extra preparation steps of single test suites (for example npm packages).
for step in "$root"/scripts/prepare.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
bash "$root/scripts/build.sh"
build="${JEX_BUILD_DIR:-$root/build}"
cd "$build"
# Tests labelled "gui" need a display: everything runs under a private Xvfb.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
