"""ros2 launch as a user types it, with the mistakes a newcomer makes: each ends the
launch at once, with exit code 1 and what was wrong; and --show-args lists only the
arguments each file takes."""

import atexit
import os
import re
import sys
import tempfile
import unittest

import launch
from launch.actions import ExecuteProcess
import launch_testing
import launch_testing.actions
import launch_testing.asserts
import launch_testing.util

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rosClient import wait_for_output  # noqa: E402


def _file(text):
    handle = tempfile.NamedTemporaryFile('w', prefix='pelno_params_', suffix='.yaml')
    handle.write(text)
    handle.flush()
    atexit.register(handle.close)
    return handle


BROKEN = _file('/**:\n  ros__parameters:\n    sensor_ip: "127.0.0.1\n    sensor_port: 4000\n')
NOT_PARAMETERS = _file('/**:\n  sensor_ip: "127.0.0.1"\n')
MISSING = os.path.join(tempfile.gettempdir(), f'pelno_no_such_file_{os.getpid()}.yaml')

LIDAR_ARGUMENTS = 'params_file, namespace, node_name, auto_start, sensor_ip, sensor_port, frame_id, buffer_size'
DRIVER_ARGUMENTS = ('namespace, auto_start, lidar_params_file, camera_params_file, sensor_ip, sensor_port, '
                    'camera_ip')

# name: (arguments of ros2 launch, text the launch must end with)
REFUSED = {
    'misspelt': (
        ['pelno_sdk', 'lidar.launch.py', 'sensor_ipp:=127.0.0.1', 'sensor_port:=1'],
        "lidar.launch.py has no argument 'sensor_ipp' (did you mean 'sensor_ip'?). Its arguments: "
        + LIDAR_ARGUMENTS + '; "ros2 launch pelno_sdk lidar.launch.py --show-args" says what each does'),
    # The driver passes its nodes only what it declares itself.
    'not_the_drivers': (
        ['pelno_sdk', 'driver.launch.py', 'sensor_ip:=127.0.0.1', 'frame_id:=front', 'node_name:=x'],
        "driver.launch.py has no argument 'frame_id', 'node_name'. Its arguments: " + DRIVER_ARGUMENTS),
    'missing_file': (
        ['pelno_sdk', 'lidar.launch.py', 'sensor_ip:=127.0.0.1', f'params_file:={MISSING}'],
        f'params_file:={MISSING}: no such file'),
    'broken_yaml': (
        ['pelno_sdk', 'lidar.launch.py', 'sensor_ip:=127.0.0.1', f'params_file:={BROKEN.name}'],
        f'params_file:={BROKEN.name} is not valid YAML: while scanning a quoted scalar'),
    'not_parameters': (
        ['pelno_sdk', 'driver.launch.py', 'sensor_ip:=127.0.0.1', f'lidar_params_file:={NOT_PARAMETERS.name}'],
        f'lidar_params_file:={NOT_PARAMETERS.name} is not a ROS 2 parameter file: '
        'Cannot have a value before ros__parameters at line 2'),
    # A node that ends before it offers its services (here it never starts) ends the
    # launch, which would otherwise wait for them.
    'node_ends_before_it_is_up': (
        ['--launch-prefix', 'false', 'pelno_sdk', 'lidar.launch.py', 'sensor_ip:=127.0.0.1', 'sensor_port:=1'],
        '/pelno_lidar_node ended with exit code 1 before it was up; its own output above says why'),
}
SHOWN = {
    'lidar_arguments': (['pelno_sdk', 'lidar.launch.py', '--show-args'], LIDAR_ARGUMENTS),
    'driver_arguments': (['pelno_sdk', 'driver.launch.py', '--show-args'], DRIVER_ARGUMENTS),
}


PROCESSES = {}


def generate_test_description():
    for name, (arguments, _) in {**REFUSED, **SHOWN}.items():
        PROCESSES[name] = ExecuteProcess(cmd=['ros2', 'launch'] + arguments, name=name, output='screen',
                                         cached_output=True)
    # The launches under test end by themselves: the test's own launch stays until its tests are done.
    return launch.LaunchDescription(list(PROCESSES.values()) + [
        launch_testing.util.KeepAliveProc(), launch_testing.actions.ReadyToTest()]), {}


def _output(process):
    return process.get_stdout() + process.get_stderr()


class TestMistakes(unittest.TestCase):
    def test_each_mistake_ends_the_launch_with_what_was_wrong(self, proc_output, proc_info):
        for name, (_, text) in REFUSED.items():
            with self.subTest(name):
                process = PROCESSES[name]
                self.assertTrue(wait_for_output(proc_output, text, process), name)
                proc_info.assertWaitForShutdown(process=process, timeout=30)
                launch_testing.asserts.assertExitCodes(proc_info, [1], process=process)
                if name != 'node_ends_before_it_is_up':
                    self.assertNotIn('process started', _output(process))

    def test_show_args_lists_only_what_the_file_takes(self, proc_info):
        for name, (_, names) in SHOWN.items():
            with self.subTest(name):
                process = PROCESSES[name]
                proc_info.assertWaitForShutdown(process=process, timeout=30)
                launch_testing.asserts.assertExitCodes(proc_info, [0], process=process)
                listed = re.findall(r"^    '([^']+)':", _output(process), re.MULTILINE)
                self.assertEqual(', '.join(listed), names)
