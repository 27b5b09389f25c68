#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test, then runs the unit
# tests once more under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded suites under
# ThreadSanitizer, every fuzz target for a short while (SOLVANTA_FUZZ_SECONDS, default 60), and
# the Windows cross build with its C program test under wine64; before the sanitizer builds the
# Debian packages are installed and used in a fresh Debian 12 root. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# A compiler cache makes the four builds below cheap after the first run on a machine.
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Paths inside the checkout are hashed relative to it, so a fresh clone in another folder finds
  # what an earlier checkout compiled.
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi

echo "== build (warnings are errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON "${cache[@]}" >/dev/null
cmake --build build -j "$jobs"
echo "== tests"
# The burst of two hundred applications (label "load") runs with the others; ctest runs it alone
# (RUN_SERIAL), since it loads the whole machine. SOLVANTA_LOAD_TESTS=0 leaves it out.
load=()
[ "${SOLVANTA_LOAD_TESTS:-1}" = "0" ] && load=(-LE '^load$')
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 "${load[@]}"
# The soak test in its short form: applications print while the Agent, the gateway connector and
# applications are killed at random (scripts/soak.sh runs 600 s when started alone; 0 skips it).
soak=${SOLVANTA_SOAK_SECONDS:-60}
if [ "$soak" != "0" ]; then
  echo "== soak test ($soak s)"
  SOAK_SECONDS=$soak scripts/soak.sh build/bin
fi

# The Debian packages, made and installed for real in a fresh Debian 12 root (made once a day and
# cached; the dependencies come from Debian's archive), used there and purged again
# (tests/install/install-test.sh; it needs root). SOLVANTA_INSTALL_TEST=0 leaves it out.
if [ "${SOLVANTA_INSTALL_TEST:-1}" != "0" ]; then
  echo "== install test (packages installed, used, upgraded and purged in a Debian 12 root)"
  as_root=()
  [ "$(id -u)" -ne 0 ] && as_root=(sudo)
  "${as_root[@]}" tests/install/install-test.sh </dev/null
fi

if [ "${SOLVANTA_SKIP_SANITIZE:-0}" != "1" ]; then
  echo "== build with sanitizers"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSOLVANTA_WERROR=ON \
    -DSOLVANTA_SANITIZE=ON -DSOLVANTA_BENCH=OFF "${cache[@]}" >/dev/null
  cmake --build build-asan --target unit_suites -j "$jobs"
  echo "== tests under sanitizers"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 -L unit
fi

if [ "${SOLVANTA_SKIP_TSAN:-0}" != "1" ]; then
  echo "== build with the thread sanitizer (manager, connector, IPC, RPC, Agent and gateway connector suites)"
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
    -DSOLVANTA_SANITIZE=thread -DSOLVANTA_BENCH=OFF "${cache[@]}" >/dev/null
  cmake --build build-tsan --target tsan_suites -j "$jobs"
  echo "== tests under the thread sanitizer"
  # One test bounds a call's time in real time; under the sanitizer on a loaded machine that bound
  # measures scheduling, so it runs only in the other builds.
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 QT_QPA_PLATFORM=offscreen \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L tsan \
    -E '^RpcProcesses\.ConnectingToAServerThatDoesNotAnswerCostsTheCallsTimeOut$'
fi

if [ "${SOLVANTA_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== fuzz targets"
  scripts/fuzz.sh "${SOLVANTA_FUZZ_SECONDS:-60}"
fi

# The Windows build from the same sources: both DLLs, the 32-bit DLL's export table and every
# Windows test under wine64. SOLVANTA_WINDOWS=reduced keeps only the C program test of them,
# SOLVANTA_WINDOWS=skip leaves the Windows build out.
case "${SOLVANTA_WINDOWS:-full}" in
  full) echo "== Windows cross build, export check, tests under wine64"; scripts/test-windows.sh ;;
  reduced) echo "== Windows cross build, export check, C program test under wine64"
    scripts/test-windows.sh --reduced ;;
  skip) ;;
  *) echo "SOLVANTA_WINDOWS must be full, reduced or skip" >&2; exit 2 ;;
esac
