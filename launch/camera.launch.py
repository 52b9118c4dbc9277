"""pelno_camera_node, configured and activated once it is up.

    ros2 launch pelno_sdk camera.launch.py camera_ip:=192.168.5.20
    ros2 launch pelno_sdk camera.launch.py --show-args
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelno_nodes import node_launch_description  # noqa: E402


def generate_launch_description():
    return node_launch_description(
        __file__, executable='pelno_camera_node', node_name='pelno_camera_node', params_file='camera.yaml',
        parameters=[
            ('camera_ip', str, 'IPv4 address of the camera'),
            ('frame_id', str, 'frame id of the image and camera info messages'),
            ('buffer_size', int, 'images the SDK queues'),
            ('pixel_format', str, 'BayerRG8, BayerRG12, BayerRG12packed, RGB8 or RGB12'),
            ('exposure_time_us', int, 'fixed exposure in microseconds, 0 for automatic'),
        ])
