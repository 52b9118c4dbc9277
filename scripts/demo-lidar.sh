#!/usr/bin/env bash
# The lidar driver's main job without hardware: a fake sensor streams scan lines,
# pelno_lidar_node is brought to active through its lifecycle services, and what it
# publishes is printed for about ten seconds; then everything stops (Ctrl-C too).
# Builds what it needs first, in build/default.
set -eo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<EOF
usage: scripts/demo-lidar.sh [seconds [lines-per-second]]

Builds pelno_lidar_demo, pelno_lidar_node and pelno_fake_sensor in build/default
(configuring it first if there is none), then runs the demo: a fake sensor streams
scan lines, pelno_lidar_node is brought to active against it, and the line and frame
messages it publishes are printed each second.

  seconds            how long to watch, a whole number from 1 (default 10)
  lines-per-second   the fake sensor's rate, a number above 0 (default 1280)

Needs a sourced ROS 2 Humble (source /opt/ros/humble/setup.bash).
EOF
}

# The demo checks its arguments fully; these checks only spare a build for a typo.
for argument in "$@"; do
  case "$argument" in
    -h | --help) usage; exit 0 ;;
  esac
done
problem=""
if [ $# -gt 2 ]; then
  problem="too many arguments ('$3')"
elif [ $# -ge 1 ] && ! [[ "$1" =~ ^[0-9]+$ && "$1" =~ [1-9] ]]; then
  problem="seconds must be a whole number from 1, not '$1'"
elif [ $# -ge 2 ] && ! [[ "$2" =~ ^[0-9]*\.?[0-9]+$ && "$2" =~ [1-9] ]]; then
  problem="lines-per-second must be a number above 0, not '$2'"
fi
if [ -n "$problem" ]; then
  echo "scripts/demo-lidar.sh: $problem" >&2
  echo >&2
  usage >&2
  exit 2
fi

if [ "${ROS_DISTRO:-}" != humble ] || [ -z "${AMENT_PREFIX_PATH:-}" ]; then
  echo "ROS 2 Humble is not sourced: run 'source /opt/ros/humble/setup.bash' first." >&2
  exit 1
fi
# DDS traffic stays on this machine.
if [ -f ../shared/ros2-humble/loopback.sh ]; then
  set +u
  source ../shared/ros2-humble/loopback.sh
else
  export ROS_LOCALHOST_ONLY=1
fi

build=build/default
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "Configuring $build (once) ..."
  cmake --preset default -DPELNO_REQUIRE_ROS2=ON
fi
echo "Building pelno_lidar_demo, pelno_lidar_node and pelno_fake_sensor in $build (a few minutes the first time) ..."
cmake --build --preset default --target pelno_lidar_demo pelno_lidar_node pelno_fake_sensor
echo
exec "$build/ros2/pelno_lidar_demo" --fake-sensor "$build/tests/pelno_fake_sensor" \
  --lidar-node "$build/ros2/pelno_lidar_node" "$@"
