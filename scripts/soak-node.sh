#!/usr/bin/env bash
# Soak of pelno_lidar_node against a sensor that fails as on a robot: the fake
# sensor is killed, stopped, rebooted and restarted at random while the node
# streams, and the node's health and frames are watched (bench/node/soakMonitor.py).
# Everything runs in a network namespace of its own with only loopback.
set -eo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<EOF
usage: scripts/soak-node.sh [--build-dir DIR] [--seed N] [minutes]

Runs pelno_lidar_node against pelno_fake_sensor (1280 lines/s) on 127.0.0.1 in a
network namespace with only loopback, brings the node to active, and for the given
minutes (default 15) hurts the sensor at random: SIGKILL and a restart after a pause,
SIGSTOP for 1 to 8 s and SIGCONT, a reboot through the node's ~/reboot_sensor, or a
restart. After each it waits for frames on ~/points_frame again, at most 30 s after
the sensor is back (longer is a stuck state), then 3 to 15 s before the next fault.
At the end it prints each fault with what the node's health status said, outages,
recoveries, the time to recover (median, max), stuck states, and the node's RSS,
threads and fds once warm and at the end, with the growth per reconnect.

  --build-dir DIR   where pelno_lidar_node and pelno_fake_sensor are built (default
                    build/default); rebuilt first when DIR holds a CMake build
  --seed N          seed of the random choices (default: from the clock); printed,
                    so that a run can be repeated
  minutes           a whole number from 1

Logs (the node's, the fake sensor's, the monitor's) go to DIR/soak-logs/<time>/.
ROS 2 Humble comes from ROS2_SETUP and LOOPBACK_SETUP as for run-node-bench.sh.
EOF
}

build=build/default
seed=""
minutes=15
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --build-dir) [ $# -ge 2 ] || { echo "scripts/soak-node.sh: --build-dir needs a value" >&2; exit 2; }
                 build=$2; shift 2 ;;
    --seed) [[ $# -ge 2 && "$2" =~ ^[0-9]+$ ]] || { echo "scripts/soak-node.sh: --seed needs a whole number" >&2; exit 2; }
            seed=$2; shift 2 ;;
    *) if [[ "$1" =~ ^[0-9]+$ && "$1" =~ [1-9] ]]; then
         minutes=$1; shift
       else
         echo "scripts/soak-node.sh: minutes must be a whole number from 1, not '$1'" >&2
         echo >&2
         usage >&2
         exit 2
       fi ;;
  esac
done

node_program=$build/ros2/pelno_lidar_node
sensor_program=$build/tests/pelno_fake_sensor
monitor_program=bench/node/soakMonitor.py

if [ -z "${PELNO_SOAK_IN_NAMESPACE:-}" ]; then
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" --target pelno_lidar_node pelno_fake_sensor --parallel "${PELNO_BENCH_JOBS:-4}"
  fi
  for program in "$node_program" "$sensor_program"; do
    if [ ! -x "$program" ]; then
      echo "scripts/soak-node.sh: no $program: build it first (cmake --preset default -DPELNO_REQUIRE_ROS2=ON;" \
        "cmake --build --preset default)" >&2
      exit 1
    fi
  done
  [ -n "$seed" ] || seed=$(( $(date +%s) % 1000000 ))
  export PELNO_SOAK_IN_NAMESPACE=1
  exec scripts/in-network-namespace.sh bash scripts/soak-node.sh --build-dir "$build" --seed "$seed" "$minutes"
fi

# Alone in its namespace: the domain only keeps it apart from nothing, but says whose traffic it is.
export ROS_DOMAIN_ID=${PELNO_SOAK_DOMAIN:-13}
source scripts/ros-environment.sh
set -u

port=4000
rate=1280
reboot_seconds=3
stuck_after=30
node_name=pelno_lidar_node
logs=$build/soak-logs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$logs/ros"
export ROS_LOG_DIR=$PWD/$logs/ros
RANDOM=$seed

sensor_pid=""
node_pid=""
monitor_pid=""

# Ends what this script started, each by its id: the sensor continued first, so
# that nothing is left stopped, the node as on Ctrl-C; each gets at most 10 s.
finish() {
  if [ -n "$sensor_pid" ]; then
    kill -CONT "$sensor_pid" 2>/dev/null || true
    kill -TERM "$sensor_pid" 2>/dev/null || true
  fi
  if [ -n "$node_pid" ]; then kill -INT "$node_pid" 2>/dev/null || true; fi
  if [ -n "$monitor_pid" ]; then kill -TERM "$monitor_pid" 2>/dev/null || true; fi
  for pid in "$sensor_pid" "$node_pid" "$monitor_pid"; do
    [ -n "$pid" ] || continue
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap finish EXIT

elapsed() { printf '%8.1f s' "$(awk -v start="$started" -v now="$(date +%s.%N)" 'BEGIN { print now - start }')"; }

# A random number of tenths from $1 to $2 tenths, in REPLY (no subshell, so the seeded sequence goes on).
random_tenths() { REPLY=$(( $1 + RANDOM % ($2 - $1 + 1) )); }
seconds_of() { printf '%d.%d' $(( $1 / 10 )) $(( $1 % 10 )); }

# Waits, at most $2 seconds, until the sensor's log holds more than $1 lines with $3.
wait_for_sensor_line() {
  local before=$1 limit=$2 text=$3
  for _ in $(seq $(( limit * 10 ))); do
    [ "$(grep -c "$text" "$logs/fake-sensor.log" || true)" -gt "$before" ] && return 0
    sleep 0.1
  done
  return 1
}
count_sensor_lines() { grep -c "$1" "$logs/fake-sensor.log" || true; }

start_sensor() {
  local before
  before=$(count_sensor_lines "listening on")
  "$sensor_program" "$port" "$rate" --reboot-seconds "$reboot_seconds" >>"$logs/fake-sensor.log" 2>&1 &
  sensor_pid=$!
  wait_for_sensor_line "$before" 10 "listening on" || { echo "the fake sensor did not start (see $logs/fake-sensor.log)" >&2; exit 1; }
}

stop_sensor() {
  kill "-$1" "$sensor_pid"
  wait "$sensor_pid" 2>/dev/null || true
  sensor_pid=""
}

# One command to the monitor and its answer, waiting at most $1 seconds.
ask() {
  local limit=$1
  shift
  echo "$*" >&"$to_monitor"
  if ! read -r -t "$limit" REPLY <&"${monitor[0]}"; then
    echo "the monitor did not answer '$*' within $limit s (see $logs/monitor.log)" >&2
    exit 1
  fi
}

show_sample() {
  local rss threads fds
  read -r rss threads fds <<<"$REPLY"
  echo "$(elapsed)  node $1: RSS $rss KiB, $threads threads, $fds fds"
}

echo "seed $seed (again: scripts/soak-node.sh --seed $seed $minutes); logs in $logs"
touch "$logs/fake-sensor.log"
start_sensor
"$node_program" --ros-args -p sensor_ip:=127.0.0.1 -p "sensor_port:=$port" >"$logs/node.log" 2>&1 &
node_pid=$!
coproc monitor {
  exec python3 -u "$monitor_program" --node "$node_name" --node-pid "$node_pid" --node-log "$logs/node.log" \
    --stuck-after "$stuck_after" 2> >(tee "$logs/monitor.log" >&2)
}
# shellcheck disable=SC2154 # set by coproc
monitor_pid=$monitor_PID
to_monitor=${monitor[1]}
started=$(date +%s.%N)

ask 60 activate
[ "$REPLY" = ok ] || { echo "the node did not become active: $REPLY (see $logs/node.log)" >&2; exit 1; }
ask 30 wait-frames 20
[ "$REPLY" = ok ] || { echo "no frame from the node 20 s after activation (see $logs/node.log)" >&2; exit 1; }
# Warm: the first frames have set up what streaming needs.
sleep 10
ask 10 sample
show_sample warm

kinds=(kill stop reboot restart)
deadline=$(( SECONDS + minutes * 60 ))
number=0
while [ "$SECONDS" -lt "$deadline" ]; do
  random_tenths 30 150
  sleep "$(seconds_of "$REPLY")"
  [ "$SECONDS" -lt "$deadline" ] || break
  kind=${kinds[RANDOM % ${#kinds[@]}]}
  number=$(( number + 1 ))
  case "$kind" in
    kill | stop)
      random_tenths 10 80
      away=$(seconds_of "$REPLY")
      ask 10 fault "$kind" "$away s"
      echo "$(elapsed)  #$number $kind, the sensor away for $away s"
      if [ "$kind" = kill ]; then
        stop_sensor KILL
        sleep "$away"
        start_sensor
      else
        kill -STOP "$sensor_pid"
        sleep "$away"
        kill -CONT "$sensor_pid"
      fi
      ;;
    reboot)
      ask 10 fault reboot "$reboot_seconds s"
      echo "$(elapsed)  #$number reboot through ~/reboot_sensor"
      rebooting=$(count_sensor_lines rebooting)
      listening=$(count_sensor_lines "listening on")
      ask $(( 10 + 5 )) reboot
      if [[ "$REPLY" == ok* ]] && wait_for_sensor_line "$rebooting" 5 rebooting; then
        wait_for_sensor_line "$listening" $(( reboot_seconds + 5 )) "listening on" ||
          { echo "the fake sensor did not come back from its reboot (see $logs/fake-sensor.log)" >&2; exit 1; }
      else
        echo "$(elapsed)  #$number the reboot was not carried out: $REPLY"
      fi
      ;;
    restart)
      ask 10 fault restart ""
      echo "$(elapsed)  #$number restart"
      stop_sensor TERM
      start_sensor
      ;;
  esac
  ask 10 available
  ask $(( stuck_after + 10 )) recovery "$stuck_after"
  echo "$(elapsed)  #$number $REPLY"
done

ask 10 sample
show_sample "at the end"
ask 30 report "soak of $node_name: $minutes min, seed $seed, $number faults"
# The monitor ends by itself after its report.
exec {to_monitor}>&-
for _ in $(seq 100); do
  kill -0 "$monitor_pid" 2>/dev/null || break
  sleep 0.1
done
