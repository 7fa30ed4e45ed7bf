#!/usr/bin/env bash
# Installs what the program needs, builds the program and what it loads
# (not the tests, the benchmarks or the fuzz tree) and starts it from the
# build folder. Arguments are handed to the program (name=value parameters).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" --program
bash "$root/scripts/build.sh" jex_program
exec "${JEX_BUILD_DIR:-$root/build}/app/main/jexulvent" "$@"
