#!/usr/bin/env bash
# print_raw_10MiB_vs_lp_win: a raw job of 10 MiB through the Windows print plug-in
# (Solvanta.Channels.Print.dll on wine's spooler), beside `lp -o raw` of the same file to the same
# queue of the same private CUPS, in one run. Indicative only: wine's spooler hands its jobs to
# CUPS, so this is the Windows plug-in's road as wine makes it, not as a Windows machine does.
#
#   - builds the Windows side in Release with MinGW-w64 (build-win64-release/: the channel
#     library, the plug-in and bench/print/raw_print_win_bench.cpp);
#   - makes a wine prefix of its own there on wine's null graphics driver, the wineserver ended
#     after the switch (as scripts/test-windows.sh does);
#   - starts the private CUPS (scripts/cups-test-server.sh) and prints to its RawCapture queue,
#     whose device is the capture server;
#   - runs rounds: in each, bench_print_raw_win under wine64 prints one warm-up job and
#     BENCH_WIN_JOBS timed jobs, then `lp -o raw` prints the same file as many times. Both kinds of
#     job are timed until CUPS has accepted the whole job (the plug-in's answer to END_DOC comes
#     once wine's EndDocPrinter has handed the job to CUPS; lp returns once CUPS has its job), as
#     for the Linux figure print_raw_10MiB_vs_lp. After every job, outside its time, its bytes must
#     have reached the capture server whole, byte for byte, or the run fails; the next job begins
#     after that check, so no job waits behind the one before it in CUPS (on either side);
#   - prints the figure as one JSON line, as scripts/bench_figures.py prints the others, from the
#     medians of every timed job of each kind; speedup = baseline / ours. The figure has no goal
#     ("goal": null). Each job's time is kept in RESULTS_DIR/print_raw_10MiB_vs_lp_win.tsv.
#
# Usage: scripts/bench-windows.sh [RESULTS_DIR]   (default build-win64-release/bench-results)
# Environment: BENCH_WIN_ROUNDS (default 3), BENCH_WIN_JOBS (timed jobs of each kind a round,
# default 5).
# Everything it starts (cupsd, the capture server, the prefix's wine programs) is stopped however
# it ends. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."

build="build-win64-release"
results=${1:-$build/bench-results}
rounds=${BENCH_WIN_ROUNDS:-3}
jobs=${BENCH_WIN_JOBS:-5}
for number in "$rounds" "$jobs"; do
  if ! [[ "$number" =~ ^[1-9][0-9]{0,2}$ ]]; then
    echo "BENCH_WIN_ROUNDS and BENCH_WIN_JOBS must be numbers from 1 to 999, not '$number'" >&2
    exit 64
  fi
done
figure=print_raw_10MiB_vs_lp_win
size=$((10 * 1024 * 1024))

scripts/install-deps.sh
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in x86_64-w64-mingw32-g++-posix "$wine" "$wineserver" cupsd lp python3; do
  command -v "$tool" >/dev/null || { echo "bench-windows: $tool is missing" >&2; exit 1; }
done

echo "== build $build (Release, MinGW-w64 x86_64)" >&2
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLVANTA_TESTS=OFF \
  -DSOLVANTA_BENCH=ON -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-x86_64.cmake "${cache[@]}" \
  >/dev/null
cmake --build "$build" --target bench_print_raw_win -j "$(nproc)" >&2
program=$PWD/$build/bench/print/bench_print_raw_win.exe

work=$PWD/$build/bench-print-raw
export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cups_started=0
running=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  set +e
  [ -n "$running" ] && kill "$running" 2>/dev/null
  # Whatever still runs in the prefix ends with its wineserver.
  "$wineserver" -k >/dev/null 2>&1
  [ "$cups_started" = 1 ] && scripts/cups-test-server.sh stop "$work/cups" >/dev/null 2>&1
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
fail() {
  echo "bench-windows: $*" >&2
  exit 1
}

echo "== wine prefix $WINEPREFIX" >&2
"$wine" wineboot --init >/dev/null 2>&1 || true
# The program opens no window: the null graphics driver needs no display, and no crash dialog
# waits for a click. The prefix's desktop keeps the driver it started with for the wineserver's
# life, so the wineserver is ended after the switch.
"$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
  >/dev/null 2>&1 || true
"$wineserver" -k >/dev/null 2>&1 || true

rm -rf "$work"
mkdir -p "$work/out" "$results"
scripts/cups-test-server.sh start "$work/cups" 2> >(grep -v "drivers are deprecated" >&2)
cups_started=1
# shellcheck disable=SC1091
. "$work/cups/env"
# wine's spooler reaches the private CUPS through its CUPS client, as lp does.
export CUPS_SERVER=$CUPS_MAIN CUPS_SERVERROOT=$work/cups/client
unset PRINTER LPDEST
mkdir -p "$work/home" "$work/config"

data=$work/job.bin
head -c "$size" /dev/urandom >"$data"

captures() { find "$CAPTURE_DIR" -name '*.bin' | sort; }

# The one file a job made at the capture server, byte for byte the file printed, within 120 s.
check_capture() { # what, captures before the job
  local what=$1 before=$2 fresh=""
  for _ in $(seq 1200); do
    fresh=$(comm -13 <(echo "$before") <(captures) | grep . || true)
    [ -n "$fresh" ] && break
    sleep 0.1
  done
  [ -n "$fresh" ] || fail "$what: nothing reached the capture server in 120 s"
  [ "$(echo "$fresh" | wc -l)" = 1 ] ||
    fail "$what: $(echo "$fresh" | wc -l) files reached the capture server instead of one"
  cmp -s "$fresh" "$data" ||
    fail "$what: $fresh holds $(stat -c %s "$fresh") bytes that are not the $size printed"
}

ms_since() { # start ($EPOCHREALTIME)
  python3 -c "import sys; print('%.3f' % ((float(sys.argv[2]) - float(sys.argv[1])) * 1000))" \
    "$1" "$EPOCHREALTIME"
}

times=$results/$figure.tsv
printf '# round\tside\tjob\tms\n' >"$times"
for round in $(seq "$rounds"); do
  echo "== round $round of $rounds: the Windows plug-in under wine64, $jobs jobs" >&2
  out=$work/out/win$round
  timeout 900 "$wine" "$program" --printer RawCapture --file "Z:$data" \
    --capture "Z:$CAPTURE_DIR" --jobs "$jobs" --warmup 1 >"$out.out" 2>"$out.err" &
  running=$!
  rc=0
  wait "$running" || rc=$?
  running=""
  [ "$rc" = 0 ] || fail "bench_print_raw_win failed ($rc): $(grep -v '^$' "$out.err" | tail -5)"
  [ "$(grep -c '^job' "$out.out")" = "$jobs" ] ||
    fail "bench_print_raw_win printed no time for some jobs: $(cat "$out.out")"
  awk -v r="$round" '$1 == "job" {printf "%s\tours\t%s\t%s\n", r, $2, $3}' "$out.out" >>"$times"

  echo "== round $round of $rounds: lp -o raw, $jobs jobs" >&2
  for job in $(seq 0 "$jobs"); do
    before=$(captures)
    start=$EPOCHREALTIME
    HOME=$work/home XDG_CONFIG_HOME=$work/config \
      lp -h "$CUPS_MAIN" -d RawCapture -o raw -t bench "$data" >/dev/null ||
      fail "lp failed ($?)"
    ms=$(ms_since "$start")
    check_capture "lp job $job of round $round" "$before"
    # Job 0 warms up as the Windows program's first job does.
    [ "$job" = 0 ] || printf '%s\tbaseline\t%s\t%s\n' "$round" "$job" "$ms" >>"$times"
  done
done

echo "== figure (medians of $((rounds * jobs)) jobs each; times in $times)" >&2
python3 - "$times" "$figure" <<'PY'
import json, statistics, sys
path, figure = sys.argv[1], sys.argv[2]
sides = {"ours": [], "baseline": []}
with open(path, encoding="utf-8") as f:
    for line in f:
        if line.startswith("#"):
            continue
        _, side, _, ms = line.rstrip("\n").split("\t")
        sides[side].append(float(ms))
ours = statistics.median(sides["ours"])
baseline = statistics.median(sides["baseline"])
print(json.dumps({
    "figure": figure,
    "ours": round(ours, 3),
    "baseline": round(baseline, 3),
    "unit": "ms",
    "speedup": round(baseline / ours, 3) if ours > 0 else None,
    "goal": None,
}))
PY
