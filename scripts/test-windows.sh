#!/usr/bin/env bash
# The Windows build, cross-compiled with MinGW-w64 and tested under wine:
#   - build-win32: the 32-bit Solvanta.Channels.dll (the deliverable); its export table must be
#     exactly the seven functions, undecorated, backed by stdcall functions Name@N. 32-bit programs
#     cannot run on these machines, so this build is checked statically only.
#   - build-win32 also builds the 32-bit Solvanta.Channels.Print.dll (the print plug-in); its export
#     table must be exactly the six functions of the plug-in contract and the optional
#     SetJobReportProc, checked the same way.
#   - build-win64: the 64-bit build with the tests of the runtime, the channel library (the C
#     program included), IPC, RPC and the Agent's registration request on WinHTTP, run by ctest
#     under wine64 (cross-process tests start their peers inside the same wine prefix).
# Usage: scripts/test-windows.sh [--reduced]
#   --reduced: only the DLLs, their export checks, the C program test and the print plug-in's
#   tests under wine64.
# Exits non-zero on any failure; prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
  "") ;;
  --reduced) mode=reduced ;;
  *) echo "usage: $0 [--reduced]" >&2; exit 64 ;;
esac

jobs=$(nproc)
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

configure() { # dir toolchain extra...
  local dir=$1 toolchain=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain" "${cache[@]}" "$@" >/dev/null
}

step "build-win32: Solvanta.Channels.dll (i686)"
configure build-win32 mingw-i686.cmake -DSOLVANTA_TESTS=OFF
cmake --build build-win32 --target SolvantaChannels -j "$jobs"
dll=build-win32/bin/Solvanta.Channels.dll

step "export table of $dll"
expected="VirtualChannelClose
VirtualChannelFinish
VirtualChannelInit
VirtualChannelOpen
VirtualChannelRead
VirtualChannelSetTunnel
VirtualChannelWrite"
# The names of the export table ("[Ordinal/Name Pointer] Table" lists one "[ n] Name" a line).
actual=$(i686-w64-mingw32-objdump -p "$dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$actual" != "$expected" ]; then
  echo "the DLL exports:" >&2
  echo "$actual" >&2
  echo "expected exactly:" >&2
  echo "$expected" >&2
  exit 1
fi
# Each export is a stdcall function of the library: its object code names it Name@N with N the
# bytes of its arguments, as the .def file maps it.
exports_obj=$(find build-win32/channels -name 'exports.cpp.obj' -path '*SolvantaChannels*' | head -1)
defined=$(i686-w64-mingw32-nm --defined-only "$exports_obj" | awk '$2 == "T" {print $3}' |
  sed -n 's/^_\(VirtualChannel[A-Za-z]*@[0-9]*\)$/\1/p' | sort)
from_def=$(sed -n 's/^ *\(VirtualChannel[A-Za-z]*\) = \(VirtualChannel[A-Za-z]*@[0-9]*\)$/\2/p' \
  channels/library/Solvanta.Channels.def | sort)
if [ -z "$defined" ] || [ "$defined" != "$from_def" ]; then
  echo "stdcall functions in the library:" >&2
  echo "$defined" >&2
  echo "the .def file maps:" >&2
  echo "$from_def" >&2
  exit 1
fi
echo "$actual" | sed 's/^/  export /'

# --- the print plug-in (i686) ---------------------------------------------------------------------
step "build-win32: Solvanta.Channels.Print.dll (i686)"
cmake --build build-win32 --target SolvantaChannelsPrint -j "$jobs"
plugin=build-win32/bin/Solvanta.Channels.Print.dll

step "export table of $plugin"
expected_plugin="Finish
GetName
Init
IsMainSetup
SetJobReportProc
Setup
SupportedChannels"
actual_plugin=$(i686-w64-mingw32-objdump -p "$plugin" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$actual_plugin" != "$expected_plugin" ]; then
  echo "the plug-in exports:" >&2
  echo "$actual_plugin" >&2
  echo "expected exactly:" >&2
  echo "$expected_plugin" >&2
  exit 1
fi
# The exports are one file for both systems; the Windows module entry (DllMain) is another.
plugin_obj=$(find build-win32/print -name 'plugin_exports.cpp.obj' -path '*SolvantaChannelsPrint*' | head -1)
plugin_defined=$(i686-w64-mingw32-nm --defined-only "$plugin_obj" | awk '$2 == "T" {print $3}' |
  sed -n 's/^_\([A-Za-z]*@[0-9]*\)$/\1/p' | grep -v '^DllMain@' | sort)
plugin_from_def=$(sed -n 's/^ *\([A-Za-z]*\) = \([A-Za-z]*@[0-9]*\)$/\2/p' \
  print/win32/Solvanta.Channels.Print.def | sort)
if [ -z "$plugin_defined" ] || [ "$plugin_defined" != "$plugin_from_def" ]; then
  echo "stdcall functions in the plug-in:" >&2
  echo "$plugin_defined" >&2
  echo "the .def file maps:" >&2
  echo "$plugin_from_def" >&2
  exit 1
fi
echo "$actual_plugin" | sed 's/^/  export /'
# ------------------------------------------------------------------------------------------------

step "build-win64 (x86_64)"
configure build-win64 mingw-x86_64.cmake
export WINEPREFIX="$PWD/build-win64/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
if [ "$mode" = reduced ]; then
  cmake --build build-win64 --target SolvantaChannels channels_c_api_test SolvantaChannelsPrint \
    print_spooler_tests print_module_tests -j "$jobs"
else
  cmake --build build-win64 -j "$jobs"
fi

step "wine prefix"
# Made once per build tree; a running wineserver serves every test program of the prefix.
"$wine" wineboot --init >/dev/null 2>&1 || true

status=0
if [ "$mode" = reduced ]; then
  step "C program test under wine64"
  ctest --test-dir build-win64 --output-on-failure -R '^channels_c_api$' --timeout 300 || status=$?
  # The print plug-in's back-end and module under wine, against the private CUPS.
  step "print plug-in tests under wine64"
  ctest --test-dir build-win64 --output-on-failure \
    -R '^(print_cups_start|print_spooler|print_module|print_module_load_.*|print_cups_stop)$' --timeout 600 || status=$?
else
  step "tests under wine64"
  ctest --test-dir build-win64 --output-on-failure -j "$jobs" --timeout 600 || status=$?
fi
# The wineserver of this prefix ends with its last program; make sure it does.
wineserver -k >/dev/null 2>&1 || true
step "done (exit $status)"
exit $status
