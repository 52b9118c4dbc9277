#!/usr/bin/env bash
# Builds the lidar node, the fake sensor and the node benchmark (with its reader)
# with the release preset and runs the benchmark (bench/README.md, "The lidar node
# over ROS 2").
#   scripts/run-node-bench.sh [pelno_node_bench options], e.g. --runs 5 --rates 2.56
#     --placements composed,dds,dds-tuned
# ROS 2 Humble comes from ROS2_SETUP (default /opt/ros/humble/setup.bash) with the
# loopback settings of LOOPBACK_SETUP (default: shared/ros2-humble/loopback.sh
# beside the checkout or one folder further up); PELNO_NODE_BENCH_DOMAIN (default 12, below the tests' ids) is the
# ROS_DOMAIN_ID, so that tests running meanwhile never see its traffic.
set -eo pipefail
cd "$(dirname "$0")/.."

export ROS_DOMAIN_ID=${PELNO_NODE_BENCH_DOMAIN:-12}
source scripts/ros-environment.sh
set -u

build=build/release
cmake --preset release -DPELNO_REQUIRE_ROS2=ON >/dev/null
cmake --build --preset release --target pelno_node_bench --parallel "${PELNO_BENCH_JOBS:-4}"

export ROS_LOG_DIR=$PWD/$build/node-bench-logs/ros
echo "uptime before: $(uptime)"
"$build/bench/pelno_node_bench" --log-folder "$build/node-bench-logs" "$@"
echo "uptime after: $(uptime)"
