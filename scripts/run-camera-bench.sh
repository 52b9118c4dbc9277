#!/usr/bin/env bash
# Builds the camera benchmark with the release preset on the aravis platform (in
# build/release-aravis), with pelno_camera_node and the benchmark's reader when a
# ROS 2 Humble is there, and runs it in a network namespace of its own
# (bench/README.md, "The camera driver on aravis" and "The camera node on aravis").
#   scripts/run-camera-bench.sh [pelno_camera_bench options], e.g. --runs 5 --seconds 10
#     --node-outputs BayerRG8,RGB8,RGB12 --placements alone,dds,composed
# ROS 2 comes from ROS2_SETUP (default /opt/ros/humble/setup.bash) with the loopback
# settings of LOOPBACK_SETUP (default: shared/ros2-humble/loopback.sh beside the
# checkout or one folder further up); PELNO_CAMERA_BENCH_DOMAIN (default 13) is the
# ROS_DOMAIN_ID. Without them the SDK's cases run alone.
set -eo pipefail
cd "$(dirname "$0")/.."

ros2=OFF
setup=${ROS2_SETUP:-/opt/ros/humble/setup.bash}
if [ -f "$setup" ]; then
  # setup.bash does not take set -u.
  source "$setup"
  export ROS_DOMAIN_ID=${PELNO_CAMERA_BENCH_DOMAIN:-13}
  if [ -z "${LOOPBACK_SETUP:-}" ]; then
    for candidate in ../shared/ros2-humble/loopback.sh ../../shared/ros2-humble/loopback.sh; do
      [ -f "$candidate" ] && LOOPBACK_SETUP=$candidate && break
    done
  fi
  source "${LOOPBACK_SETUP:?no loopback.sh found: set LOOPBACK_SETUP}"
  ros2=ON
fi
set -u

build=build/release-aravis
cmake --preset release -B "$build" -DPELNO_CAMERA_PLATFORM=aravis -DPELNO_REQUIRE_ROS2=$ros2 >/dev/null
cmake --build "$build" --target pelno_camera_bench --parallel "${PELNO_BENCH_JOBS:-4}"

export ROS_LOG_DIR=$PWD/$build/camera-bench-logs/ros
echo "uptime before: $(uptime)"
scripts/in-network-namespace.sh "$build/bench/pelno_camera_bench" --logs "$build/camera-bench-logs" "$@"
echo "uptime after: $(uptime)"
