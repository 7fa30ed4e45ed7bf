#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the program need;
# with --program only what configuring and building the program needs (no
# clang, Xvfb, Node.js, test services or benchmark library).
# Only what is missing is installed, so a second run is quick.
set -euo pipefail

# The program's build (configuring the tree also looks for GoogleTest).
PACKAGES=(
  build-essential cmake pkg-config ccache git python3 lld lld-15
  libssl-dev openssl
  libxml2-dev libglib2.0-dev
  libjsoncpp-dev rapidjson-dev
  libboost-dev libboost-date-time-dev
  libwxgtk3.2-dev libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev
  libcurl4-openssl-dev ca-certificates
  libpcsclite-dev pcscd
  libp11-kit-dev
  libx11-dev libxft-dev
  libgtest-dev libgmock-dev googletest
)
# The tests, the fuzz tree and the benchmarks.
if [ "${1:-}" != "--program" ]; then
  PACKAGES+=(
    vsmartcard-vpcd
    softhsm2 libsofthsm2
    xvfb xauth imagemagick
    desktop-file-utils
    clang
    python3-asn1crypto faketime
    nodejs
    libbenchmark-dev
    libxtst-dev
  )
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
