#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are skipped; apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libspdlog-dev libfmt-dev
  nlohmann-json3-dev libsimpleini-dev
  libssl-dev libboost1.74-dev
  libcurl4-openssl-dev
  qt6-base-dev qt6-websockets-dev qt6-svg-dev
  qt6-l10n-tools qt6-tools-dev qt6-tools-dev-tools
  # Qt's own texts (standard buttons, the print and file dialogs) in the user's language.
  qt6-translations-l10n
  openssl
  libprotobuf-dev protobuf-compiler
  clang-format
  clang libclang-rt-14-dev
  libcups2-dev cups cups-bsd cups-client cups-filters printer-driver-cups-pdf cups-ipp-utils
  libgxps-dev libcairo2-dev zlib1g-dev poppler-utils fonts-urw-base35
  python3
  chromium iproute2
  nginx curl
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 googletest xvfb xauth
  nsis p7zip-full
  # rsvg-convert: agent/win32/make_icon.py draws the Windows Agent's icon file with it.
  librsvg2-bin
  # The Windows installer is a 32-bit program: its install test runs it under 32-bit wine.
  wine32:i386
  lintian help2man mmdebstrap
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# 32-bit packages come from the i386 architecture of the same archive.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
