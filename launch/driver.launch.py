"""The lidar and the camera node together, each configured and activated once it is up.

    ros2 launch pelno_sdk driver.launch.py sensor_ip:=127.0.0.1 camera_ip:=192.168.5.20
    ros2 launch pelno_sdk driver.launch.py --show-args

Each node takes the rest of its parameters from its own file; lidar.launch.py and
camera.launch.py give access to every argument of one node.
"""

import os
import sys

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, GroupAction, IncludeLaunchDescription, OpaqueFunction
from launch.launch_description_sources import PythonLaunchDescriptionSource
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.substitutions import FindPackageShare

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pelno_nodes import check_params_file, refuse_unknown_arguments  # noqa: E402


def _node(launch_file, configurations):
    here = os.path.dirname(os.path.abspath(__file__))
    # Every argument of the included file is set here, so that none is taken from a
    # launch configuration of the same name around this one (both nodes have a
    # frame_id); scoped, so that neither node's arguments reach the other.
    return GroupAction(
        [IncludeLaunchDescription(PythonLaunchDescriptionSource(os.path.join(here, launch_file)))],
        scoped=True, launch_configurations=configurations)


def _launch_setup(context):
    for name in ('lidar_params_file', 'camera_params_file'):
        check_params_file(name, LaunchConfiguration(name).perform(context))
    common = {
        'namespace': LaunchConfiguration('namespace'),
        'auto_start': LaunchConfiguration('auto_start'),
        'frame_id': '',
        'buffer_size': '',
    }
    lidar = _node('lidar.launch.py', {
        **common,
        'node_name': 'pelno_lidar_node',
        'params_file': LaunchConfiguration('lidar_params_file'),
        'sensor_ip': LaunchConfiguration('sensor_ip'),
        'sensor_port': LaunchConfiguration('sensor_port'),
    })
    camera = _node('camera.launch.py', {
        **common,
        'node_name': 'pelno_camera_node',
        'params_file': LaunchConfiguration('camera_params_file'),
        'camera_ip': LaunchConfiguration('camera_ip'),
        'pixel_format': '',
        'exposure_time_us': '',
    })
    return [lidar, camera]


def generate_launch_description():
    config = PathJoinSubstitution([FindPackageShare('pelno_sdk'), 'config'])
    arguments = [
        DeclareLaunchArgument('namespace', default_value='',
                              description='namespace of both nodes, their topics and services'),
        DeclareLaunchArgument('auto_start', default_value='true', choices=['true', 'false'],
                              description='true: configure, then activate each node once it is up (once, at '
                                          'start-up); false: leave both unconfigured'),
        DeclareLaunchArgument('lidar_params_file', default_value=PathJoinSubstitution([config, 'lidar.yaml']),
                              description='YAML file with the lidar node\'s parameters'),
        DeclareLaunchArgument('camera_params_file', default_value=PathJoinSubstitution([config, 'camera.yaml']),
                              description='YAML file with the camera node\'s parameters'),
        DeclareLaunchArgument('sensor_ip', default_value='',
                              description='IPv4 address of the lidar sensor (empty: the value in lidar_params_file)'),
        DeclareLaunchArgument('sensor_port', default_value='',
                              description='TCP port of the lidar sensor (empty: the value in lidar_params_file)'),
        DeclareLaunchArgument('camera_ip', default_value='',
                              description='IPv4 address of the camera (empty: the value in camera_params_file)'),
    ]
    # The nodes' files are included at launch time, so that --show-args lists only
    # what this file takes.
    return LaunchDescription([refuse_unknown_arguments(__file__, arguments)] + arguments
                             + [OpaqueFunction(function=_launch_setup)])
