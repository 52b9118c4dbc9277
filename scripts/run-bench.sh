#!/usr/bin/env bash
# Builds the benchmarks with the release preset, runs them with repetitions and
# prints the medians as a Markdown table (bench/README.md), the paced road
# benchmarks round by round with their load, and the image conversions beside OpenCV.
#   scripts/run-bench.sh [google-benchmark options], e.g. --benchmark_filter=Parser
# PELNO_BENCH_REPETITIONS (default 5) sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
cmake --preset release >/dev/null
cmake --build --preset release --target pelno_bench --parallel "${PELNO_BENCH_JOBS:-4}"

results=$build/bench-results.json
PELNO_BENCH_LOG_FOLDER=$build/bench-logs "$build/bench/pelno_bench" \
  --benchmark_repetitions="${PELNO_BENCH_REPETITIONS:-5}" \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$results" --benchmark_out_format=json "$@"
echo
python3 bench/medianTable.py "$results"
python3 bench/pacedTable.py "$results"
python3 bench/conversionTable.py "$results"
