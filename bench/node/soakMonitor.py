#!/usr/bin/env python3
"""The ROS 2 side of scripts/soak-node.sh: watches pelno_lidar_node's health status
and frames while the script hurts its sensor, and says at the end what came of it.

Reads one command a line on standard input and answers each with one line on
standard output; what it sees goes to standard error, the summary at the end too.
  activate                 configure and activate the node: "ok" or "failed <why>"
  wait-frames <s>          until a frame arrives: "ok" or "timeout"
  sample                   the node's memory, threads and fds: "<rss KiB> <threads> <fds>"
  fault <kind> <text>      a fault begins now: "ok"
  available                the sensor can be reached again: "ok"
  reboot                   calls ~/reboot_sensor: "ok <message>", "failed <message>" or "timeout"
  recovery <s>             until a frame comes after "available": "recovered <s>" or "stuck"
  report <text>            prints the summary headed by the text and ends: "ok"
"""

import argparse
import os
import re
import statistics
import sys
import threading
import time

import rclpy
from diagnostic_msgs.msg import DiagnosticArray
from lifecycle_msgs.msg import Transition
from lifecycle_msgs.srv import ChangeState
from rclpy.executors import SingleThreadedExecutor
from rclpy.node import Node
from rclpy.qos import QoSProfile, ReliabilityPolicy
from sensor_msgs.msg import PointCloud2
from std_srvs.srv import Trigger

LEVELS = {0: 'OK', 1: 'WARN', 2: 'ERROR', 3: 'STALE'}
# Frames come 20 times a second at the script's rate: a second without one is an outage.
OUTAGE_GAP = 1.0
TICK = 0.1
SERVICE_TIMEOUT = 10.0


def say(text):
    print(text, file=sys.stderr, flush=True)


class Watch:
    """What the subscriptions saw, guarded: the executor thread writes, the command loop reads."""

    def __init__(self, started):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.started = started
        self.last_frame = None
        self.frames = 0
        self.health = None  # (level, message)
        self.last_health_at = None
        self.longest_health_silence = 0.0
        self.outage_since = None
        self.outages = 0
        self.recoveries = 0
        self.time_by_health_in_outages = {}
        self.faults = []

    def now(self):
        return time.monotonic() - self.started


class Monitor(Node):
    def __init__(self, target, watch):
        super().__init__('pelno_soak_monitor')
        self.watch = watch
        self.target = target
        qos = QoSProfile(depth=100, reliability=ReliabilityPolicy.RELIABLE)
        self.create_subscription(DiagnosticArray, f'/{target}/diagnostics', self.on_diagnostics, qos)
        self.create_subscription(PointCloud2, f'/{target}/points_frame', self.on_frame, qos)
        self.change_state = self.create_client(ChangeState, f'/{target}/change_state')
        self.reboot = self.create_client(Trigger, f'/{target}/reboot_sensor')

    def on_diagnostics(self, message):
        watch = self.watch
        for status in message.status:
            if not status.name.endswith(': health'):
                continue
            health = (LEVELS.get(status.level[0] if isinstance(status.level, bytes) else status.level, '?'),
                      status.message)
            with watch.lock:
                now = watch.now()
                changed = health != watch.health
                watch.health = health
                watch.last_health_at = now
                for fault in watch.faults:
                    if fault['done'] is None:
                        fault['health'].setdefault(kind_of(health), None)
            if changed:
                say(f'{now:8.1f} s  health {health[0]} "{health[1]}"')

    def on_frame(self, _message):
        watch = self.watch
        with watch.lock:
            now = watch.now()
            watch.last_frame = now
            watch.frames += 1
            if watch.outage_since is not None:
                watch.recoveries += 1
                say(f'{now:8.1f} s  frames again after {now - watch.outage_since:.1f} s')
                watch.outage_since = None
            watch.changed.notify_all()

    def call(self, client, request):
        """The service's answer, or None when it is not there or does not answer in time."""
        if not client.wait_for_service(timeout_sec=SERVICE_TIMEOUT):
            return None
        answered = threading.Event()
        future = client.call_async(request)
        future.add_done_callback(lambda _: answered.set())
        if not answered.wait(SERVICE_TIMEOUT):
            return None
        return future.result()


def tick(watch, stop):
    """Marks outages and adds up, for each health status, how long it was shown while no frame came."""
    while not stop.wait(TICK):
        with watch.lock:
            now = watch.now()
            if watch.last_health_at is not None:
                watch.longest_health_silence = max(watch.longest_health_silence, now - watch.last_health_at)
            if watch.last_frame is None:
                continue
            if watch.outage_since is None and now - watch.last_frame >= OUTAGE_GAP:
                watch.outage_since = watch.last_frame
                watch.outages += 1
                say(f'{now:8.1f} s  no frame since {watch.last_frame:.1f} s')
            if watch.outage_since is not None and watch.health is not None:
                level = watch.health[0]
                watch.time_by_health_in_outages[level] = watch.time_by_health_in_outages.get(level, 0.0) + TICK


def sample(pid):
    rss = threads = None
    with open(f'/proc/{pid}/status') as status:
        for line in status:
            if line.startswith('VmRSS:'):
                rss = int(line.split()[1])
            elif line.startswith('Threads:'):
                threads = int(line.split()[1])
    return rss, threads, len(os.listdir(f'/proc/{pid}/fd'))


def kind_of(health):
    """A health status with its numbers left out, so that a count or a rate does not make a new kind."""
    return health[0], re.sub(r'\d+(\.\d+)?', 'N', health[1])


def short(text, length=70):
    return text if len(text) <= length else text[:length - 3] + '...'


def report(watch, heading, samples, reconnects, stuck_after):
    faults = watch.faults
    lines = [f'== {heading} ==']
    kinds = {}
    for fault in faults:
        kinds[fault['kind']] = kinds.get(fault['kind'], 0) + 1
    lines.append(f'faults: {len(faults)} (' + ', '.join(f'{kind} {count}' for kind, count in sorted(kinds.items())) + ')')
    lines.append(f' {"#":>3} {"at s":>7}  {"fault":<28} {"back after":>10}  health seen until recovered')
    for number, fault in enumerate(faults, 1):
        back = 'STUCK' if fault['done'] == 'stuck' else f'{fault["done"]:.1f} s' if fault['done'] is not None else '-'
        seen = '; '.join(f'{level} "{short(message, 50)}"' for level, message in fault['health'])
        lines.append(f' {number:>3} {fault["at"]:>7.1f}  {short(fault["kind"] + " " + fault["text"], 28):<28} {back:>10}  {seen}')
    times = [fault['done'] for fault in faults if isinstance(fault['done'], float)]
    stuck = [f'#{number} {fault["kind"]}' for number, fault in enumerate(faults, 1) if fault['done'] == 'stuck']
    lines.append(f'outages (no frame for {OUTAGE_GAP:.0f} s or more): {watch.outages}, recoveries: {watch.recoveries}')
    # The health status said "streaming" from the fault until frames came again: nothing told a user.
    unnoticed = [f'#{number} {fault["kind"]}' for number, fault in enumerate(faults, 1)
                 if all(message.startswith('streaming') for _, message in fault['health'])]
    lines.append(f'faults the health status never showed: {len(unnoticed)}'
                 + (f' ({", ".join(unnoticed)})' if unnoticed else ''))
    if times:
        lines.append(f'time to recover once the sensor was back: median {statistics.median(times):.1f} s, '
                     f'max {max(times):.1f} s ({len(times)} faults)')
    else:
        lines.append('time to recover once the sensor was back: none recovered')
    lines.append(f'stuck states (no frame {stuck_after:.0f} s after the sensor was back): {len(stuck)}'
                 + (f' ({", ".join(stuck)})' if stuck else ''))
    shown = ', '.join(f'{level} {seconds:.0f} s' for level, seconds in sorted(watch.time_by_health_in_outages.items()))
    lines.append(f'health shown while no frame came: {shown or "-"}; '
                 f'longest time without a health status: {watch.longest_health_silence:.1f} s')
    for label in ('start', 'end'):
        if label in samples:
            at, (rss, threads, fds) = samples[label]
            lines.append(f'node at {label} ({at:.0f} s): RSS {rss / 1024:.1f} MiB, {threads} threads, {fds} fds')
    if 'start' in samples and 'end' in samples:
        (rss0, threads0, fds0), (rss1, threads1, fds1) = samples['start'][1], samples['end'][1]
        if reconnects:
            lines.append(f'reconnects (node log): {reconnects}; growth per reconnect: RSS {(rss1 - rss0) / reconnects:+.0f} KiB, '
                         f'threads {(threads1 - threads0) / reconnects:+.2f}, fds {(fds1 - fds0) / reconnects:+.2f}')
        else:
            lines.append(f'reconnects (node log): 0; growth over the soak: RSS {rss1 - rss0:+d} KiB, '
                         f'threads {threads1 - threads0:+d}, fds {fds1 - fds0:+d}')
    say('\n'.join(lines))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--node', default='pelno_lidar_node', help='name of the lidar node')
    parser.add_argument('--node-pid', type=int, required=True, help='its process, for memory, threads and fds')
    parser.add_argument('--node-log', required=True, help='its output, where reconnects are counted')
    parser.add_argument('--stuck-after', type=float, default=30.0,
                        help='seconds after the sensor is back without a frame that make a stuck state')
    options = parser.parse_args()

    rclpy.init()
    watch = Watch(time.monotonic())
    monitor = Monitor(options.node, watch)
    executor = SingleThreadedExecutor()
    executor.add_node(monitor)
    spinner = threading.Thread(target=executor.spin)
    spinner.start()
    stop = threading.Event()
    ticker = threading.Thread(target=tick, args=(watch, stop))
    ticker.start()
    samples = {}
    current = None

    def answer(text):
        print(text, flush=True)

    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            command, rest = words[0], words[1:]
            if command == 'activate':
                why = None
                for transition, label in ((Transition.TRANSITION_CONFIGURE, 'configure'),
                                          (Transition.TRANSITION_ACTIVATE, 'activate')):
                    request = ChangeState.Request()
                    request.transition.id = transition
                    result = monitor.call(monitor.change_state, request)
                    if result is None or not result.success:
                        why = f'{label} ' + ('did not answer' if result is None else 'failed')
                        break
                answer('ok' if why is None else f'failed {why}')
            elif command == 'wait-frames':
                with watch.lock:
                    seen = watch.frames
                    arrived = watch.changed.wait_for(lambda: watch.frames > seen, float(rest[0]))
                answer('ok' if arrived else 'timeout')
            elif command == 'sample':
                with watch.lock:
                    at = watch.now()
                values = sample(options.node_pid)
                samples['end' if 'start' in samples else 'start'] = (at, values)
                answer(' '.join(str(value) for value in values))
            elif command == 'fault':
                with watch.lock:
                    current = {'kind': rest[0], 'text': ' '.join(rest[1:]), 'at': watch.now(), 'available': None,
                               'done': None, 'health': {}}
                    if watch.health is not None:
                        current['health'][kind_of(watch.health)] = None
                    watch.faults.append(current)
                answer('ok')
            elif command == 'available':
                with watch.lock:
                    current['available'] = watch.now()
                answer('ok')
            elif command == 'reboot':
                result = monitor.call(monitor.reboot, Trigger.Request())
                if result is None:
                    answer('timeout')
                else:
                    answer(('ok ' if result.success else 'failed ') + result.message)
            elif command == 'recovery':
                with watch.lock:
                    since = current['available']
                    came = watch.changed.wait_for(lambda: watch.last_frame is not None and watch.last_frame > since,
                                                  float(rest[0]))
                    current['done'] = max(0.0, watch.last_frame - since) if came else 'stuck'
                    done = current['done']
                answer('stuck' if done == 'stuck' else f'recovered {done:.1f}')
            elif command == 'report':
                with open(options.node_log, errors='replace') as log:
                    reconnects = len(re.findall('Reconnected to sensor at', log.read()))
                with watch.lock:
                    report(watch, ' '.join(rest), samples, reconnects, options.stuck_after)
                answer('ok')
                break
            else:
                answer(f'failed unknown command {command}')
    finally:
        stop.set()
        ticker.join()
        executor.shutdown()
        spinner.join()
        monitor.destroy_node()
        rclpy.shutdown()


if __name__ == '__main__':
    main()
