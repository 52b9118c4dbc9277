"""ros2 launch as users run it: driver.launch.py with an address the lidar node refuses
and a simulated camera, camera.launch.py with every argument it takes, and
lidar.launch.py with an argument it cannot use."""

import os
import sys
import unittest

import launch
from launch.actions import ExecuteProcess
import launch_testing
import launch_testing.actions
import launch_testing.asserts
from lifecycle_msgs.msg import State
from sensor_msgs.msg import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rosClient import RosClient, wait_for_output  # noqa: E402

NAMESPACE = f'/pelno_launch_test_{os.getpid()}'
LIDAR = NAMESPACE + '/pelno_lidar_node'
CAMERA = NAMESPACE + '/pelno_camera_node'
# Without the simulated camera platform, a camera would be looked for on the network.
SIMULATED_CAMERAS = os.environ.get('PELNO_SIMULATED_CAMERAS') == '1'
CAMERA_IP = '192.168.10.3'
NAMED_CAMERA = NAMESPACE + '/named/front_camera'
NAMED_CAMERA_IP = '192.168.10.4'


def generate_test_description():
    if not SIMULATED_CAMERAS:
        return launch.LaunchDescription([launch_testing.actions.ReadyToTest()]), {}
    driver = ExecuteProcess(
        cmd=['ros2', 'launch', 'pelno_sdk', 'driver.launch.py', f'namespace:={NAMESPACE}',
             'sensor_ip:=10.10.100.256', f'camera_ip:={CAMERA_IP}'],
        additional_env={'ARENA_SIM_CAMERAS': f'{CAMERA_IP},CAM-0001,50'},
        name='driver_launch', output='screen')
    named = ExecuteProcess(
        cmd=['ros2', 'launch', 'pelno_sdk', 'camera.launch.py', f'namespace:={NAMESPACE}/named',
             'node_name:=front_camera', f'camera_ip:={NAMED_CAMERA_IP}', 'frame_id:=front', 'buffer_size:=3',
             'pixel_format:=BayerRG8', 'exposure_time_us:=2000'],
        additional_env={'ARENA_SIM_CAMERAS': f'{NAMED_CAMERA_IP},CAM-0002,50'},
        name='camera_launch', output='screen')
    refused = ExecuteProcess(
        cmd=['ros2', 'launch', 'pelno_sdk', 'lidar.launch.py', f'namespace:={NAMESPACE}/refused',
             'sensor_port:=abc'],
        name='refused_launch', output='screen')
    return launch.LaunchDescription([driver, named, refused, launch_testing.actions.ReadyToTest()]), {
        'driver': driver, 'named': named, 'refused': refused}


@unittest.skipUnless(SIMULATED_CAMERAS, 'needs the simulated camera platform')
class TestDriverLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ros = RosClient(NAMESPACE)

    @classmethod
    def tearDownClass(cls):
        cls.ros.close()

    def test_a_refused_configure_is_reported_and_the_other_node_comes_up(self, proc_output, driver):
        self.assertTrue(wait_for_output(proc_output, 'Invalid sensor IP address: 10.10.100.256', driver))
        self.assertTrue(wait_for_output(
            proc_output, f'{LIDAR} failed to configure and stays unconfigured; its own log above says why',
            driver))
        self.assertEqual(self.ros.state(LIDAR), State.PRIMARY_STATE_UNCONFIGURED)
        self.assertTrue(self.ros.wait_for_state(CAMERA, State.PRIMARY_STATE_ACTIVE))
        self.assertTrue(wait_for_output(proc_output, f'{CAMERA} is active', driver))
        images = self.ros.receive(Image, CAMERA + '/image_raw', 3)
        self.assertGreaterEqual(len(images), 3)
        self.assertEqual(images[0].header.frame_id, 'pelno_camera')

    def test_each_argument_of_the_camera_launch_reaches_the_node(self):
        self.assertTrue(self.ros.wait_for_state(NAMED_CAMERA, State.PRIMARY_STATE_ACTIVE))
        images = self.ros.receive(Image, NAMED_CAMERA + '/image_raw', 1)
        self.assertGreaterEqual(len(images), 1)
        self.assertEqual(images[0].header.frame_id, 'front')
        self.assertEqual(images[0].encoding, 'bayer_rggb8')
        self.assertEqual(
            self.ros.parameters(NAMED_CAMERA, ['camera_ip', 'buffer_size', 'exposure_time_us']),
            {'camera_ip': NAMED_CAMERA_IP, 'buffer_size': 3, 'exposure_time_us': 2000})

    def test_an_argument_of_the_wrong_type_ends_the_launch_with_the_reason(
            self, proc_output, proc_info, refused):
        self.assertTrue(wait_for_output(proc_output, 'sensor_port:=abc is not a whole number', refused))
        proc_info.assertWaitForShutdown(process=refused, timeout=30)
        launch_testing.asserts.assertExitCodes(proc_info, [1], process=refused)


@launch_testing.post_shutdown_test()
class TestAfterShutdown(unittest.TestCase):
    @unittest.skipUnless(SIMULATED_CAMERAS, 'needs the simulated camera platform')
    def test_the_driver_and_camera_launches_end_cleanly_on_ctrl_c(self, proc_info, driver, named):
        launch_testing.asserts.assertExitCodes(proc_info, process=driver)
        launch_testing.asserts.assertExitCodes(proc_info, process=named)
