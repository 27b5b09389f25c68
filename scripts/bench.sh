#!/usr/bin/env bash
# Builds the benchmarks in Release (build-release/), runs every benchmark executable of the project
# (the files named bench_* under build-release/bench/), keeps each one's Google Benchmark JSON in
# the results folder, and prints the headline figures listed in bench/*/figures.tsv, one JSON line
# each (see scripts/bench_figures.py).
#
# Usage: scripts/bench.sh [RESULTS_DIR]   (default build-release/bench-results)
# Environment: BENCH_REPETITIONS (default 5; figures use the median), BENCH_FILTER (a
# --benchmark_filter regex, default all).
set -euo pipefail
cd "$(dirname "$0")/.."

results=${1:-build-release/bench-results}
repetitions=${BENCH_REPETITIONS:-5}

scripts/install-deps.sh

echo "== build (Release)" >&2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSOLVANTA_TESTS=OFF \
  -DSOLVANTA_BENCH=ON >/dev/null
cmake --build build-release -j "$(nproc)" >&2

mkdir -p "$results"
mapfile -t executables < <(find build-release/bench -path '*/CMakeFiles' -prune -o \
  -type f -name 'bench_*' -perm -u+x -print | sort)
if [ ${#executables[@]} -eq 0 ]; then
  echo "no benchmark executables under build-release/bench" >&2
  exit 1
fi

for exe in "${executables[@]}"; do
  name=$(basename "$exe")
  echo "== $name" >&2
  "$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_filter="${BENCH_FILTER:-.}" \
    --benchmark_format=json --benchmark_out="$results/$name.json" >/dev/null
done

echo "== figures" >&2
python3 scripts/bench_figures.py "$results" bench
