#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs each for SECONDS (default 60), as many at a time as the machine has
# processors (nproc), each with its log in build-fuzz/fuzz-logs/. Every target starts from
# the seeds fuzz_make_seeds writes with the project's encoders plus the corpus earlier runs kept.
# Prints the executions and the coverage of each target; exits non-zero when any target fails
# (its input is left in build-fuzz/fuzz-artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build-fuzz

cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSOLVANTA_WERROR=ON -DSOLVANTA_FUZZ=ON -DSOLVANTA_TESTS=OFF -DSOLVANTA_BENCH=OFF "${cache[@]}" >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/fuzz_make_seeds" "$seeds"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
# The targets that drive the Agent's core make its secret file in the configuration folder: a
# folder of the build's own, never the configuration of the user who runs them.
export XDG_CONFIG_HOME="$build/fuzz-config"
mkdir -p "$XDG_CONFIG_HOME"

targets=()
for t in "$build"/fuzz/fuzz_*; do
  name=$(basename "$t")
  [ "$name" = fuzz_make_seeds ] && continue
  targets+=("$name")
done

run_one() {
  local name=$1
  mkdir -p "$build/fuzz-corpus/$name" "$seeds/$name"
  # The targets' own waits are short; a run that stops answering for 30 s is a hang.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    QT_QPA_PLATFORM=offscreen \
    "$build/fuzz/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$name-" \
    "$build/fuzz-corpus/$name" "$seeds/$name" >"$build/fuzz-logs/$name.log" 2>&1
}

failed=0
passed_count=0
failed_count=0
finish() {
  local name=$1 code=$2 status
  if [ "$code" -eq 0 ]; then
    status=ok
    passed_count=$((passed_count + 1))
  else
    status=FAILED
    failed=1
    failed_count=$((failed_count + 1))
  fi
  local log=$build/fuzz-logs/$name.log
  local runs cov
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  echo "$name: $status, $runs runs, $cov"
  if [ "$status" = FAILED ]; then tail -40 "$log"; fi
}

# One target per processor: a target keeps one core busy. The next one starts as soon as any
# running one ends.
slots=$(nproc)
declare -A running=() # process id -> target
reap_one() {
  local pid code=0
  wait -n -p pid "${!running[@]}" || code=$?
  finish "${running[$pid]}" "$code"
  unset "running[$pid]"
}
for name in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$slots" ]; do reap_one; done
  run_one "$name" &
  running[$!]=$name
done
while [ ${#running[@]} -gt 0 ]; do reap_one; done
echo "fuzz: $passed_count passed, $failed_count failed"
exit $failed
