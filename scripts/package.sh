#!/usr/bin/env bash
# Builds the Debian packages of the three kinds of machine and the part they share into
# build/packages/ (solvanta-agent, solvanta-session, solvanta-gateway, solvanta-common):
#
#   scripts/package.sh [--version VERSION] [--output DIR] [--lintian]
#
# It configures the build folder for an installation under /usr (where the packages put
# everything), builds, and has CPack make the packages from the install rules; dependencies come
# from dpkg-shlibdeps. --lintian checks each package after (no errors allowed). Prints the path
# and size of each package.
set -euo pipefail
cd "$(dirname "$0")/.."

version=""
output=""
lint=0
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=${2:?--version needs a value}; shift 2 ;;
    --output) output=${2:?--output needs a folder}; shift 2 ;;
    --lintian) lint=1; shift ;;
    *) echo "usage: scripts/package.sh [--version VERSION] [--output DIR] [--lintian]" >&2; exit 2 ;;
  esac
done

cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
# The library folder is named outright: GNUInstallDirs keeps the one of the first configuration of
# the build folder (lib, under /usr/local) when the prefix changes later.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
settings=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch")
[ -n "$version" ] && settings+=(-DSOLVANTA_PACKAGE_VERSION="$version")
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
  "${cache[@]}" "${settings[@]}" >/dev/null
cmake --build build -j "$(nproc)"

out=${output:-$PWD/build/packages}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/solvanta-*.deb
(cd build && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
# A version given here is for this run only: the build folder goes back to the default one.
if [ -n "$version" ]; then
  cmake -S . -B build -USOLVANTA_PACKAGE_VERSION >/dev/null
fi

status=0
for deb in "$out"/solvanta-*.deb; do
  printf '%s\t%s\n' "$deb" "$(du -h "$deb" | cut -f1)"
  if [ "$lint" = 1 ]; then
    # Errors fail the run; what lintian still reports is in the README's Install section.
    if ! lintian --fail-on error "$deb"; then
      status=1
    fi
  fi
done
exit $status
