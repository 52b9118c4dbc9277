"""What lidar.launch.py and camera.launch.py share: one lifecycle node of this package
with its parameter file, single-parameter overrides, namespace, name and auto_start."""

import lifecycle_msgs.msg

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, EmitEvent, OpaqueFunction, RegisterEventHandler
from launch.events import matches_action
import launch.logging
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.actions import LifecycleNode
from launch_ros.event_handlers import OnStateTransition
from launch_ros.events.lifecycle import ChangeState
from launch_ros.parameter_descriptions import ParameterValue
from launch_ros.substitutions import FindPackageShare

PACKAGE = 'pelno_sdk'


def node_launch_description(executable, node_name, params_file, parameters):
    """The launch description of one node program.

    parameters: (name, type, description) of each node parameter that a launch
    argument of the same name overrides when it is given.
    """
    arguments = [
        DeclareLaunchArgument(
            'params_file',
            default_value=PathJoinSubstitution([FindPackageShare(PACKAGE), 'config', params_file]),
            description='YAML file with the node\'s parameters (default: the installed config/'
                        + params_file + ', which lists every parameter with its default)'),
        DeclareLaunchArgument(
            'namespace', default_value='',
            description='namespace of the node, its topics and services'),
        DeclareLaunchArgument(
            'node_name', default_value=node_name,
            description='name of the node'),
        DeclareLaunchArgument(
            'auto_start', default_value='true', choices=['true', 'false'],
            description='true: configure, then activate the node once it is up; false: leave it '
                        'unconfigured, for configure and activate through its lifecycle services'),
    ]
    for name, _, description in parameters:
        arguments.append(DeclareLaunchArgument(
            name, default_value='',
            description=description + ' (empty: the value in params_file)'))
    setup = OpaqueFunction(function=_launch_setup, args=[executable, parameters])
    return LaunchDescription(arguments + [setup])


def _override(name, kind, text):
    if kind is int:
        try:
            return int(text)
        except ValueError:
            raise RuntimeError(f'{name}:={text} is not a whole number') from None
    return ParameterValue(text, value_type=str)


def _launch_setup(context, executable, parameters):
    def argument(name):
        return LaunchConfiguration(name).perform(context)

    # A launch argument given overrides the file's value of that one parameter.
    overrides = {name: _override(name, kind, argument(name))
                 for name, kind, _ in parameters if argument(name) != ''}
    node = LifecycleNode(
        package=PACKAGE, executable=executable,
        name=argument('node_name'), namespace=argument('namespace'),
        parameters=[argument('params_file'), overrides],
        output='screen')
    actions = [node]
    if argument('auto_start') == 'true':
        actions += _auto_start(node)
    else:
        actions.append(OpaqueFunction(function=lambda context: _log_info(
            f'{node.node_name} starts unconfigured (auto_start:=false): bring it up with '
            f'"ros2 lifecycle set {node.node_name} configure", then "... activate"')))
    return actions


def _auto_start(node):
    def change_state(transition):
        return EmitEvent(event=ChangeState(
            lifecycle_node_matcher=matches_action(node), transition_id=transition))

    def on(start_state, goal_state, entities):
        return RegisterEventHandler(OnStateTransition(
            target_lifecycle_node=node, start_state=start_state, goal_state=goal_state,
            entities=entities))

    def failed(what):
        return OpaqueFunction(function=lambda context: launch.logging.get_logger(PACKAGE).error(
            f'{node.node_name} {what}; its own log above says why'))

    Transition = lifecycle_msgs.msg.Transition
    return [
        # Only the configure of this launch leads on to activate, not a later
        # deactivate that also ends in inactive.
        on('configuring', 'inactive', [change_state(Transition.TRANSITION_ACTIVATE)]),
        on('activating', 'active', [OpaqueFunction(
            function=lambda context: _log_info(f'{node.node_name} is active'))]),
        on('configuring', 'unconfigured', [failed('failed to configure and stays unconfigured')]),
        on('activating', 'inactive', [failed('failed to activate and stays inactive')]),
        on(None, 'errorprocessing', [failed('raised an error in a transition')]),
        # Waits until the node offers its lifecycle services.
        change_state(Transition.TRANSITION_CONFIGURE),
    ]


def _log_info(text):
    launch.logging.get_logger(PACKAGE).info(text)
