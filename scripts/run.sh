#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exe="${JEX_BUILD_DIR:-$root/build}/app/main/jexulvent"
if [ ! -x "$exe" ]; then
  echo "Everything is built; there is no program to start yet."
  exit 0
fi
exec "$exe" "$@"
