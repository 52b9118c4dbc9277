#!/usr/bin/env bash
# Streams point clouds through the whole road (fake sensor, sensor, callback,
# convertPointCloud) under AddressSanitizer for a while and samples the
# process's memory, to show that nothing grows and nothing leaks.
#   scripts/soak-road.sh [seconds]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
build=build/asan-bench
cmake --preset asan -B "$build" -DPELNO_BUILD_BENCH=ON -DPELNO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pelno_bench --parallel "${PELNO_BENCH_JOBS:-4}"

mkdir -p "$build/soak-logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One run of the road lasts the whole soak: no repetitions, no warm-up runs.
PELNO_BENCH_LOG_FOLDER=$build/soak-logs "$build/bench/pelno_bench" \
  --benchmark_filter='^Road/ToCallbackWithConversion/type:96/points:4000/' \
  --benchmark_min_time="$seconds" --benchmark_min_warmup_time=0 &
pid=$!
echo "elapsed_s rss_kib peak_rss_kib"
start=$SECONDS
while kill -0 "$pid" 2>/dev/null; do
  if [ -r "/proc/$pid/status" ]; then
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    peak=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$((SECONDS - start)) $rss $peak"
  fi
  sleep 10
done
wait "$pid"
