#!/usr/bin/env bash
# The lidar driver's main job without hardware: a fake sensor streams scan lines,
# pelno_lidar_node is brought to active through its lifecycle services, and what it
# publishes is printed for about ten seconds; then everything stops (Ctrl-C too).
#   scripts/demo-lidar.sh [seconds [lines-per-second]]
set -eo pipefail
cd "$(dirname "$0")/.."

if [ "${ROS_DISTRO:-}" != humble ] || [ -z "${AMENT_PREFIX_PATH:-}" ]; then
  echo "ROS 2 Humble is not sourced: run 'source /opt/ros/humble/setup.bash' first." >&2
  exit 1
fi
# DDS traffic stays on this machine.
if [ -f ../shared/ros2-humble/loopback.sh ]; then
  source ../shared/ros2-humble/loopback.sh
else
  export ROS_LOCALHOST_ONLY=1
fi

build=build/default
if [ ! -x "$build/ros2/pelno_lidar_demo" ] || [ ! -x "$build/tests/pelno_fake_sensor" ]; then
  cmake --preset default -DPELNO_REQUIRE_ROS2=ON >/dev/null
fi
cmake --build --preset default --target pelno_lidar_demo pelno_lidar_node pelno_fake_sensor >/dev/null
exec "$build/ros2/pelno_lidar_demo" "$build/tests/pelno_fake_sensor" "$build/ros2/pelno_lidar_node" "${1:-10}" "${2:-1280}"
