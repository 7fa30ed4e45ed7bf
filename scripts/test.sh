#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Compiler-cache hits across checkouts in other folders, for the fuzz tree's
# build too (scripts/build.sh sets the same for its own build).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
bash "$root/scripts/install-deps.sh"
# Extra preparation steps of single test suites (for example npm packages).
for step in "$root"/scripts/prepare.d/*.sh; do
  [ -e "$step" ] && bash "$step"
done
bash "$root/scripts/build.sh"
build="${JEX_BUILD_DIR:-$root/build}"
# The fuzz tree (clang, when at hand) is built here only, and only when a
# source of the tree changed since its last build.
# (the target list is read whole first: grep -q would end the pipe early and
# pipefail would take the build tool's broken pipe for "no fuzz tree")
targets="$(cmake --build "$build" --target help 2>/dev/null || true)"
if grep -qw jex_fuzz_build <<<"$targets"; then
  stamp="$build/fuzz-build.sources"
  sources=""
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    # (a file deleted but still listed only makes sha1sum complain)
    sources="$(cd "$root" && git ls-files -z --cached --others --exclude-standard \
      | xargs -0 sha1sum 2>/dev/null | sha1sum | cut -d' ' -f1)" || true
  fi
  if [ -z "$sources" ] || [ ! -e "$stamp" ] || [ "$(cat "$stamp")" != "$sources" ]; then
    cmake --build "$build" --target jex_fuzz_build
    if [ -n "$sources" ]; then echo "$sources" >"$stamp"; fi
  fi
fi
cd "$build"
# Tests labelled "gui" need a display: everything runs under a private Xvfb.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@"
