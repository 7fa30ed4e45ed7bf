#!/usr/bin/env bash
# Installs the npm packages of the page-script tests (jsdom) from the
# committed lock file; a quick no-op when that lock file is already installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir="$root/app/html/pages/tests"
stamp="$dir/node_modules/.jex-lock.sha256"
want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  # Debian's nodejs comes without npm; a node build that bundles npm needs nothing.
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi
cd "$dir"
npm ci --no-audit --no-fund --loglevel=error
echo "$want" > "$stamp"
