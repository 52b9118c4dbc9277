"""pelno_lidar_node, configured and activated once it is up.

    ros2 launch pelno_sdk lidar.launch.py sensor_ip:=127.0.0.1
    ros2 launch pelno_sdk lidar.launch.py --show-args
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelno_nodes import node_launch_description  # noqa: E402


def generate_launch_description():
    return node_launch_description(
        __file__, executable='pelno_lidar_node', node_name='pelno_lidar_node', params_file='lidar.yaml',
        parameters=[
            ('sensor_ip', str, 'IPv4 address of the sensor'),
            ('sensor_port', int, 'TCP port of the sensor'),
            ('frame_id', str, 'frame id of the line and frame messages'),
            ('buffer_size', int, 'slots of the SDK\'s point-cloud ring, at least 2'),
        ])
