#!/usr/bin/env bash
# Makes the Windows installer (NSIS, cross-built here) from the 32-bit build in build-win32:
#   build-win32/packages/solvanta-channels-<version>-setup.exe
# Builds the i686 programs the installer takes when build-win32 lacks them. The Agent goes in
# when build-win32 has it (or can build it); otherwise the installer is made without it and the
# script says so.
# Usage: scripts/package-windows.sh [--version a.b.c] [--build DIR] [--no-build]
#   --no-build: take the programs as they are in DIR/bin, build nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# The version of the Debian packages, unless another is given.
version=$(sed -n 's/^set(SOLVANTA_PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' cmake/Packaging.cmake)
build="build-win32"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=${2:?--version needs a value}; shift 2 ;;
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    --no-build) do_build=0; shift ;;
    *) echo "usage: $0 [--version a.b.c] [--build DIR] [--no-build]" >&2; exit 64 ;;
  esac
done
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package-windows: the version must be a.b.c, not '$version'" >&2
  exit 64
fi
command -v makensis >/dev/null || {
  echo "package-windows: makensis is missing (scripts/install-deps.sh installs nsis)" >&2
  exit 1
}

bin=$build/bin
required=(Solvanta.Channels.dll Solvanta.Channels.Print.dll Solvanta.Channels.GwConnector.exe
  solvanta-print.exe)
agent=Solvanta.Channels.Agent.exe

if [ "$do_build" = 1 ]; then
  missing=0
  for file in "${required[@]}" "$agent"; do [ -f "$bin/$file" ] || missing=1; done
  if [ "$missing" = 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cache=()
      if command -v ccache >/dev/null; then
        cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
        export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
      fi
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake -DSOLVANTA_TESTS=OFF \
        "${cache[@]}" >/dev/null
    fi
    cmake --build "$build" --target SolvantaChannels SolvantaChannelsPrint gw_connector \
      solvanta-print -j "$(nproc)"
    # The Agent is a target of its own: a tree without it still makes an installer.
    if cmake --build "$build" --target help | grep -q '^SolvantaChannelsAgent:'; then
      cmake --build "$build" --target SolvantaChannelsAgent -j "$(nproc)"
    fi
  fi
fi

for file in "${required[@]}"; do
  [ -f "$bin/$file" ] || { echo "package-windows: $bin/$file is missing" >&2; exit 1; }
  # The installer is 32-bit and writes the 32-bit registry view: every file must be i386 too.
  i686-w64-mingw32-objdump -f "$bin/$file" | grep -q 'file format pei-i386' || {
    echo "package-windows: $bin/$file is not a 32-bit Windows file" >&2
    exit 1
  }
done
defines=()
if [ -f "$bin/$agent" ]; then
  defines+=(-DAGENT)
  echo "package-windows: with the Agent ($bin/$agent)"
else
  echo "package-windows: WITHOUT the Agent: $bin/$agent does not exist;" \
    "the installer has the print plug-in, the channel library and the session side only"
fi

mkdir -p "$build/packages"
# The build keeps its debugging information; the installer takes the files without it (a tenth
# of the size).
stage=$build/packages/stage
rm -rf "$stage"
mkdir -p "$stage"
for file in "${required[@]}" "$agent"; do
  [ -f "$bin/$file" ] && i686-w64-mingw32-strip --strip-debug -o "$stage/$file" "$bin/$file"
done
out=$(realpath "$build/packages")/solvanta-channels-$version-setup.exe
rm -f "$out"
# makensis reads the script's own files (Pylox.ini and the settings) from its folder.
(cd packaging/windows && makensis -V2 -WX -NOCD -DBIN="$(realpath "../../$stage")" \
  -DVERSION="$version" -DOUTFILE="$out" "${defines[@]}" solvanta-channels.nsi)
echo "package-windows: $out"
