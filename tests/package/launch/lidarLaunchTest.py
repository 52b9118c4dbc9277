"""lidar.launch.py of the installed package, against the fake sensor: one node started
with auto_start (its own parameter file, the sensor's port given as an argument) and
one without, with a name, frame id and buffer size of its own."""

import atexit
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from ament_index_python.packages import get_package_prefix, get_package_share_directory
import launch
from launch.actions import GroupAction, IncludeLaunchDescription
from launch.launch_description_sources import PythonLaunchDescriptionSource
import launch_testing
import launch_testing.actions
import launch_testing.asserts
from lifecycle_msgs.msg import State, Transition
from sensor_msgs.msg import PointCloud2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rosClient import RosClient  # noqa: E402

NAMESPACE = f'/pelno_launch_test_{os.getpid()}'
STARTED = NAMESPACE + '/started/pelno_lidar_node'
WAITING = NAMESPACE + '/waiting/lidar_front'

# The port in the file is closed: only the sensor_port argument leads to the sensor.
PARAMS = tempfile.NamedTemporaryFile('w', prefix='pelno_lidar_', suffix='.yaml')
PARAMS.write('/**:\n  ros__parameters:\n    sensor_ip: "127.0.0.1"\n    sensor_port: 1\n'
             '    frame_id: "from_the_file"\n')
PARAMS.flush()


class FakeSensor:
    """The fake sensor, outside the launch: it stays while the nodes end, as a sensor does."""

    def __init__(self, arguments):
        program = os.path.join(get_package_prefix('pelno_sdk'), 'lib', 'pelno_sdk', 'pelno_fake_sensor')
        self.process = subprocess.Popen(
            [program] + arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        atexit.register(self.process.kill)
        self.output = b''

    def port(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(rb'listening on 127\.0\.0\.1:(\d+)\n', self.output)
            if found:
                return found.group(1).decode()
            readable, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if readable:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.output += chunk
        raise RuntimeError(f'the fake sensor did not listen: {self.output.decode(errors="replace")}')

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        return self.process.wait(timeout=10)


SENSOR = None


def generate_test_description():
    global SENSOR
    # Two nodes share it: the sensor serves both, although a device serves one client.
    SENSOR = FakeSensor(['0', '500', '--lines-per-frame', '8', '--max-clients', '2'])
    port = SENSOR.port()
    lidar_launch = os.path.join(get_package_share_directory('pelno_sdk'), 'launch', 'lidar.launch.py')

    def lidar(namespace, **arguments):
        # Never the default sensor address: every connection stays on this machine.
        arguments = {'namespace': namespace, 'sensor_ip': '127.0.0.1', 'sensor_port': port, **arguments}
        return GroupAction([IncludeLaunchDescription(
            PythonLaunchDescriptionSource(lidar_launch), launch_arguments=arguments.items())])

    return launch.LaunchDescription([
        lidar(NAMESPACE + '/started', params_file=PARAMS.name),
        lidar(NAMESPACE + '/waiting', auto_start='false', node_name='lidar_front', frame_id='front',
              buffer_size='64'),
        launch_testing.actions.ReadyToTest(),
    ])


class TestLidarLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ros = RosClient(NAMESPACE)

    @classmethod
    def tearDownClass(cls):
        cls.ros.close()

    def test_auto_started_node_becomes_active_and_publishes_with_its_files_parameters(self):
        self.assertTrue(self.ros.wait_for_state(STARTED, State.PRIMARY_STATE_ACTIVE))
        lines = self.ros.receive(PointCloud2, STARTED + '/points_line', 10)
        self.assertGreaterEqual(len(lines), 10)
        self.assertEqual(lines[-1].header.frame_id, 'from_the_file')
        frames = self.ros.receive(PointCloud2, STARTED + '/points_frame', 1)
        self.assertGreaterEqual(len(frames), 1)
        self.assertEqual(frames[0].height, 8)

    def test_node_launched_with_auto_start_false_stays_unconfigured_until_told(self):
        # Once the node beside it, launched at the same moment, has come all the way to
        # active, the launch has done all it was going to do to this one.
        self.assertTrue(self.ros.wait_for_state(STARTED, State.PRIMARY_STATE_ACTIVE))
        self.assertEqual(self.ros.state(WAITING), State.PRIMARY_STATE_UNCONFIGURED)
        self.assertTrue(self.ros.transition(WAITING, Transition.TRANSITION_CONFIGURE))
        self.assertEqual(self.ros.state(WAITING), State.PRIMARY_STATE_INACTIVE)
        # Each argument reached the node, over the installed file's value.
        self.assertEqual(self.ros.parameters(WAITING, ['sensor_ip', 'sensor_port', 'frame_id', 'buffer_size']),
                         {'sensor_ip': '127.0.0.1', 'sensor_port': int(SENSOR.port()), 'frame_id': 'front',
                          'buffer_size': 64})


@launch_testing.post_shutdown_test()
class TestAfterShutdown(unittest.TestCase):
    def test_every_program_ends_cleanly_on_ctrl_c(self, proc_info):
        launch_testing.asserts.assertExitCodes(proc_info)
        self.assertEqual(SENSOR.stop(), 0)
        PARAMS.close()
