#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for a fixed number of runs,
# starting from a freshly generated seed corpus of well-formed frames.
# Usage: scripts/fuzz-smoke.sh [runs per target]   (default 100000)
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-100000}
build=build/fuzz
jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/fuzz/pelno_fuzz_seeds" "$work/seeds" >/dev/null

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for binary in "$build"/fuzz/pelno_fuzz_*; do
  target=${binary##*/pelno_fuzz_}
  [ "$target" = seeds ] && continue
  mkdir -p "$work/corpus/$target" "$work/seeds/$target"
  echo "fuzz smoke: pelno_fuzz_$target, $runs runs"
  # Crash reproducers land in the build folder, where they outlive this script.
  set +e
  "$binary" -runs="$runs" -timeout=10 -max_total_time=60 \
    -artifact_prefix="$build/fuzz/$target-" -print_final_stats=1 \
    "$work/corpus/$target" "$work/seeds/$target" >"$work/$target.log" 2>&1
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$target.log" >&2
    echo "fuzz smoke: pelno_fuzz_$target failed (exit $status); reproducer under $build/fuzz/" >&2
    exit "$status"
  fi
  grep -E '^(Done|stat::number_of_executed_units)' "$work/$target.log"
done
echo "fuzz smoke: ok"
