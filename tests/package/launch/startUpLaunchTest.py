"""What auto_start does, and what it leaves alone: ros2 launch as a user types it.

- The launch configures and activates its node once, at start-up. Its configure is
  refused here (an address the node refuses); the user mends the address, and every
  transition the user asks for afterwards is the user's alone.
- A second launch of a node whose name is taken ends at once, saying so, instead of
  sending its requests to the node that has the name.
"""

import os
import sys
import unittest

import launch
from launch.actions import ExecuteProcess, RegisterEventHandler
from launch.event_handlers import OnProcessIO
import launch_testing
import launch_testing.actions
import launch_testing.asserts
from lifecycle_msgs.msg import State, Transition

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rosClient import RosClient, wait_for_output  # noqa: E402

NAMESPACE = f'/pelno_launch_test_{os.getpid()}'
ONCE = NAMESPACE + '/once/pelno_lidar_node'
TAKEN = NAMESPACE + '/taken/pelno_lidar_node'


def _launch(name, namespace, *arguments):
    # Port 1 on 127.0.0.1: nothing answers there, at once; no other address is ever used.
    return ExecuteProcess(
        cmd=['ros2', 'launch', 'pelno_sdk', 'lidar.launch.py', f'namespace:={namespace}', 'sensor_port:=1']
        + list(arguments),
        name=name, output='screen', cached_output=True)


PROCESSES = {}


def generate_test_description():
    PROCESSES['once'] = _launch('once', NAMESPACE + '/once', 'sensor_ip:=10.10.100.256')
    PROCESSES['first'] = _launch('first', NAMESPACE + '/taken', 'sensor_ip:=127.0.0.1')
    PROCESSES['second'] = _launch('second', NAMESPACE + '/taken', 'sensor_ip:=127.0.0.1')

    started = []

    def start_second_once_the_first_is_active(event):
        if started or f'{TAKEN} is active' not in event.text.decode(errors='replace'):
            return None
        started.append(True)
        return [PROCESSES['second']]

    second_after_first = RegisterEventHandler(OnProcessIO(
        target_action=PROCESSES['first'], on_stdout=start_second_once_the_first_is_active,
        on_stderr=start_second_once_the_first_is_active))
    return launch.LaunchDescription([
        PROCESSES['once'], PROCESSES['first'], second_after_first, launch_testing.actions.ReadyToTest()]), {}


class TestStartUp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ros = RosClient(NAMESPACE)

    @classmethod
    def tearDownClass(cls):
        cls.ros.close()

    def test_auto_start_acts_once_and_never_on_the_users_transitions(self, proc_output):
        once = PROCESSES['once']
        self.assertTrue(wait_for_output(
            proc_output, f'{ONCE} failed to configure and stays unconfigured; its own log above says why', once))
        self.assertTrue(self.ros.set_parameter(ONCE, 'sensor_ip', '127.0.0.1'))
        # Had the launch acted on any of these, the user's own next request would find
        # the node already there and fail ("Unknown transition"), or the launch's would.
        for transition in (Transition.TRANSITION_CONFIGURE, Transition.TRANSITION_ACTIVATE,
                           Transition.TRANSITION_DEACTIVATE, Transition.TRANSITION_CLEANUP,
                           Transition.TRANSITION_CONFIGURE, Transition.TRANSITION_ACTIVATE):
            with self.subTest(transition=transition):
                self.assertTrue(self.ros.transition(ONCE, transition))
        self.assertEqual(self.ros.state(ONCE), State.PRIMARY_STATE_ACTIVE)

    def test_a_name_already_taken_ends_the_second_launch(self, proc_output, proc_info):
        second = PROCESSES['second']
        self.assertTrue(wait_for_output(
            proc_output, f'Another node is already named {TAKEN}: start this one in another namespace or with '
                         'another name', second))
        proc_info.assertWaitForShutdown(process=second, timeout=30)
        launch_testing.asserts.assertExitCodes(proc_info, [1], process=second)
        self.assertNotIn('process started', second.get_stdout() + second.get_stderr())
        self.assertEqual(self.ros.state(TAKEN), State.PRIMARY_STATE_ACTIVE)


@launch_testing.post_shutdown_test()
class TestAfterShutdown(unittest.TestCase):
    def test_the_launch_asked_for_nothing_after_its_own_start_up(self):
        output = PROCESSES['once'].get_stdout() + PROCESSES['once'].get_stderr()
        self.assertEqual(output.count('failed to configure and stays unconfigured'), 1)
        self.assertEqual(output.count('Failed to make transition'), 1)
        self.assertIn("Failed to make transition 'TRANSITION_CONFIGURE'", output)
        self.assertNotIn('is active', output)

    def test_every_launch_left_running_ends_cleanly_on_ctrl_c(self, proc_info):
        for name in ('once', 'first'):
            with self.subTest(name):
                launch_testing.asserts.assertExitCodes(proc_info, process=PROCESSES[name])
