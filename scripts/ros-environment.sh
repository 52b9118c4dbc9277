# shellcheck shell=bash disable=SC1090
# Sourced (bash, from the checkout's top folder) by the scripts that run ROS 2
# programs: ROS 2 Humble from ROS2_SETUP (default /opt/ros/humble/setup.bash), then
# the loopback settings of LOOPBACK_SETUP (default: shared/ros2-humble/loopback.sh
# beside the checkout or one folder further up), which keep DDS traffic on
# 127.0.0.1. Export ROS_DOMAIN_ID first to choose the domain.
# setup.bash does not take set -u: it is lifted meanwhile and put back.
case $- in
  *u*) pelno_nounset=1 ;;
  *) pelno_nounset= ;;
esac
set +u
source "${ROS2_SETUP:-/opt/ros/humble/setup.bash}"
if [ -z "${LOOPBACK_SETUP:-}" ]; then
  for candidate in ../shared/ros2-humble/loopback.sh ../../shared/ros2-humble/loopback.sh; do
    [ -f "$candidate" ] && LOOPBACK_SETUP=$candidate && break
  done
fi
source "${LOOPBACK_SETUP:?no loopback.sh found: set LOOPBACK_SETUP}"
[ -n "$pelno_nounset" ] && set -u
unset pelno_nounset
