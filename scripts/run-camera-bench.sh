#!/usr/bin/env bash
# Builds the camera benchmark with the release preset on the aravis platform (in
# build/release-aravis) and runs it in a network namespace of its own
# (bench/README.md, "The camera driver on aravis").
#   scripts/run-camera-bench.sh [pelno_camera_bench options], e.g. --runs 5 --seconds 10
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release-aravis
# ROS 2 is not needed here: the benchmark is the SDK's alone.
cmake --preset release -B "$build" -DPELNO_CAMERA_PLATFORM=aravis -DPELNO_REQUIRE_ROS2=OFF >/dev/null
cmake --build "$build" --target pelno_camera_bench --parallel "${PELNO_BENCH_JOBS:-4}"

echo "uptime before: $(uptime)"
scripts/in-network-namespace.sh "$build/bench/pelno_camera_bench" "$@"
echo "uptime after: $(uptime)"
