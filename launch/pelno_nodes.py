"""What the launch files of this package share: one lifecycle node with its parameter
file, single-parameter overrides, namespace, name and auto_start, and the checks that
end a launch on a mistake before any node starts."""

import difflib
import os
import re
import sys

import lifecycle_msgs.msg
import yaml

from launch import LaunchDescription
from launch.actions import DeclareLaunchArgument, EmitEvent, OpaqueFunction, RegisterEventHandler, TimerAction
from launch.events import matches_action
import launch.logging
from launch.substitutions import LaunchConfiguration, PathJoinSubstitution
from launch_ros.actions import LifecycleNode
from launch_ros.event_handlers import OnStateTransition
from launch_ros.events.lifecycle import ChangeState
from launch_ros.parameter_descriptions import ParameterValue
from launch_ros.ros_adapters import get_ros_adapter, get_ros_node
from launch_ros.substitutions import FindPackageShare
from rclpy.context import Context
from rclpy.impl.implementation_singleton import rclpy_implementation as _rclpy

PACKAGE = 'pelno_sdk'
# Set by ros2 launch itself for its --launch-prefix options.
ROS2_LAUNCH_ARGUMENTS = ('launch-prefix', 'launch-prefix-filter')
# How long the launch's own ROS node looks at the graph before it starts a node: as
# long as the ros2 command line tools give discovery.
DISCOVERY_TIME = 0.5


def node_launch_description(launch_file, executable, node_name, params_file, parameters):
    """The launch description of one node program.

    launch_file: the path of the launch file (its __file__).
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
            description='true: configure, then activate the node once it is up (once, at start-up); '
                        'false: leave it unconfigured, for configure and activate through its '
                        'lifecycle services'),
    ]
    for name, _, description in parameters:
        arguments.append(DeclareLaunchArgument(
            name, default_value='',
            description=description + ' (empty: the value in params_file)'))
    setup = OpaqueFunction(function=_launch_setup, args=[executable, parameters])
    return LaunchDescription([refuse_unknown_arguments(launch_file, arguments)] + arguments + [setup])


def refuse_unknown_arguments(launch_file, arguments):
    """The first entity of a launch file: when ros2 launch runs this very file, an
    argument it does not declare ends the launch, with the ones it has. Included by
    another launch file, it takes what it is given: the including file declares its own."""
    names = [argument.name for argument in arguments]

    def check(context):
        if not _launched_by_ros2_launch(launch_file):
            return None
        given = [text.split(':=', 1)[0] for text in context.argv if ':=' in text]
        unknown = [name for name in given if name not in names and name not in ROS2_LAUNCH_ARGUMENTS]
        if not unknown:
            return None
        named = []
        for name in unknown:
            close = difflib.get_close_matches(name, names, n=1)
            named.append(f"'{name}'" + (f" (did you mean '{close[0]}'?)" if close else ''))
        file_name = os.path.basename(launch_file)
        raise RuntimeError(
            f'{file_name} has no argument {", ".join(named)}. Its arguments: {", ".join(names)}; '
            f'"ros2 launch {PACKAGE} {file_name} --show-args" says what each does')

    return OpaqueFunction(function=check)


def _launched_by_ros2_launch(launch_file):
    """Whether this process is `ros2 launch` run on this file, by package or by path."""
    words = sys.argv
    if len(words) < 2 or os.path.basename(words[0]) != 'ros2' or words[1] != 'launch':
        return False
    name = os.path.basename(launch_file)
    for previous, word in zip(words[1:], words[2:]):
        if ':=' in word:
            break
        if word == name and previous == PACKAGE:
            return True
        if os.path.isfile(word) and os.path.samefile(word, launch_file):
            return True
    return False


def _override(name, kind, text):
    if kind is int:
        try:
            return int(text)
        except ValueError:
            raise RuntimeError(f'{name}:={text} is not a whole number') from None
    return ParameterValue(text, value_type=str)


def check_params_file(argument, path):
    """Ends the launch when the file the node would be given is missing or not a
    parameter file, with the parser's reason: the node itself would abort on it."""
    if not os.path.isfile(path):
        raise RuntimeError(f'{argument}:={path}: ' + ('not a file' if os.path.exists(path) else 'no such file'))
    try:
        with open(path, encoding='utf-8') as stream:
            yaml.safe_load(stream)
    except OSError as error:
        raise RuntimeError(f'{argument}:={path}: {error.strerror}') from None
    except (yaml.YAMLError, UnicodeDecodeError) as error:
        raise RuntimeError(f'{argument}:={path} is not valid YAML: {error}') from None
    # Valid YAML may still break the rules of ROS 2 parameter files: asked of the
    # parser the node uses, in a context of its own that opens no connection.
    context = Context()
    try:
        context.init(['--ros-args', '--params-file', path], initialize_logging=False)
    except Exception as error:  # noqa: B902 rclpy raises its own error types
        reason = str(error)
        reason = reason.split('Error: ', 1)[-1]
        # rcl appends where in its own sources it found the fault.
        reason = re.sub(r', at [^,]*\.c:\d+', '', reason)
        raise RuntimeError(f'{argument}:={path} is not a ROS 2 parameter file: {reason}') from None
    else:
        context.try_shutdown()


def _launch_setup(context, executable, parameters):
    def argument(name):
        return LaunchConfiguration(name).perform(context)

    params_file = argument('params_file')
    check_params_file('params_file', params_file)
    # A launch argument given overrides the file's value of that one parameter.
    overrides = {name: _override(name, kind, argument(name))
                 for name, kind, _ in parameters if argument(name) != ''}
    start_up = _StartUp() if argument('auto_start') == 'true' else None
    node = _LifecycleNode(
        package=PACKAGE, executable=executable,
        name=argument('node_name'), namespace=argument('namespace'),
        parameters=[params_file, overrides],
        output='screen',
        on_exit=start_up.on_exit if start_up else None)
    actions = [node]
    if start_up:
        actions += start_up.actions(node)
    else:
        actions.append(OpaqueFunction(function=lambda context: _log_info(
            f'{node.node_name} starts unconfigured (auto_start:=false): bring it up with '
            f'"ros2 lifecycle set {node.node_name} configure", then "... activate"')))
    # The launch's own ROS node learns of the others first: a name already taken ends
    # the launch before a second node of that name takes requests meant for the first.
    get_ros_adapter(context)
    namespace = '/' + argument('namespace').strip('/')
    full_name = namespace.rstrip('/') + '/' + argument('node_name')

    def start(context):
        namespace, name = full_name.rsplit('/', 1)
        if (name, namespace or '/') in get_ros_node(context).get_node_names_and_namespaces():
            raise RuntimeError(f'Another node is already named {full_name}: start this one in another namespace '
                               'or with another name (--show-args lists the arguments that set them)')
        return actions

    return [TimerAction(period=DISCOVERY_TIME, actions=[OpaqueFunction(function=start)])]


class _LifecycleNode(LifecycleNode):
    """launch_ros's lifecycle node, whose wait for a transition a shutdown may cut short:
    the launch's own ROS node goes away under the waiting request (Ctrl-C, or the node
    ending before it offered its services), which is no fault of the launch."""

    def _call_change_state(self, request, context):
        try:
            super()._call_change_state(request, context)
        except _rclpy.InvalidHandle:
            pass


class _StartUp:
    """auto_start: the launch's own configure, then activate, each acted on once. A
    transition the user asks for later (a configure after a cleanup, say) leads to
    nothing; and a node that ends before it is up ends the launch instead of leaving
    it waiting for services that never come."""

    def __init__(self):
        self.pending = {'configure', 'activate'}

    def once(self, step, entities, also_ends=()):
        def act(context):
            if step not in self.pending:
                return None
            self.pending.difference_update((step,) + also_ends)
            return entities
        return OpaqueFunction(function=act)

    def on_exit(self, event, context):
        if not self.pending or context.is_shutdown:
            return None
        self.pending.clear()
        raise RuntimeError(f'{event.action.node_name} ended with exit code {event.returncode} before it was '
                           'up; its own output above says why')

    def actions(self, node):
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

        def active(context):
            _log_info(f'{node.node_name} is active')

        Transition = lifecycle_msgs.msg.Transition
        return [
            on('configuring', 'inactive',
               [self.once('configure', [change_state(Transition.TRANSITION_ACTIVATE)])]),
            on('configuring', 'unconfigured',
               [self.once('configure', [failed('failed to configure and stays unconfigured')],
                          also_ends=('activate',))]),
            on('activating', 'active', [self.once('activate', [OpaqueFunction(function=active)])]),
            on('activating', 'inactive', [self.once('activate', [failed('failed to activate and stays inactive')])]),
            on(None, 'errorprocessing', [failed('raised an error in a transition')]),
            # Waits until the node offers its lifecycle services.
            change_state(Transition.TRANSITION_CONFIGURE),
        ]


def _log_info(text):
    launch.logging.get_logger(PACKAGE).info(text)
