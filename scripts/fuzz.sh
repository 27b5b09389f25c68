#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# in build-fuzz and runs each for SECONDS (default 60), two at a time. Every target starts from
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
pids=()
names=()
finish() {
  local pid=$1 name=$2
  if wait "$pid"; then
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

# Two at a time: the machine has two cores.
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  names+=("$name")
  if [ ${#pids[@]} -eq 2 ]; then
    finish "${pids[0]}" "${names[0]}"
    pids=("${pids[1]}")
    names=("${names[1]}")
  fi
done
for i in "${!pids[@]}"; do
  finish "${pids[$i]}" "${names[$i]}"
done
echo "fuzz: $passed_count passed, $failed_count failed"
exit $failed
