"""What the launch tests ask of the nodes they launch, through a client node of theirs."""

import time

import rcl_interfaces.msg
import rclpy
from lifecycle_msgs.msg import Transition
from lifecycle_msgs.srv import ChangeState, GetState
from rcl_interfaces.srv import GetParameters, SetParameters
from rclpy.parameter import Parameter
from rclpy.qos import QoSProfile, ReliabilityPolicy


def wait_for_output(proc_output, text, process, timeout=60.0):
    """Whether the process wrote the text, on either stream, within the timeout."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for stream in ('stdout', 'stderr'):
            try:
                if proc_output.waitFor(text, process=process, stream=stream, timeout=0.1):
                    return True
            except Exception:  # noqa: B902 the process has written nothing yet
                pass
    return False


class RosClient:
    def __init__(self, namespace):
        rclpy.init()
        self.node = rclpy.create_node('pelno_launch_test_client', namespace=namespace)

    def close(self):
        self.node.destroy_node()
        rclpy.shutdown()

    def call(self, service_type, name, request, timeout):
        """The answer of a service, or None when it gives none within the timeout."""
        client = self.node.create_client(service_type, name)
        try:
            deadline = time.monotonic() + timeout
            while not client.wait_for_service(timeout_sec=0.1):
                if time.monotonic() > deadline:
                    return None
            future = client.call_async(request)
            rclpy.spin_until_future_complete(
                self.node, future, timeout_sec=max(0.1, deadline - time.monotonic()))
            return future.result() if future.done() else None
        finally:
            self.node.destroy_client(client)

    def state(self, node, timeout=30.0):
        """The node's lifecycle state id once it answers. A node of another process may
        offer its services before it has found this one's reader of the answers, and an
        answer sent then is lost: ask again until one comes."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            response = self.call(GetState, node + '/get_state', GetState.Request(), 2.0)
            if response is not None:
                return response.current_state.id
        return None

    def wait_for_state(self, node, state, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.state(node, max(0.1, deadline - time.monotonic())) == state:
                return True
            rclpy.spin_once(self.node, timeout_sec=0.1)
        return False

    def transition(self, node, transition, timeout=30.0):
        request = ChangeState.Request(transition=Transition(id=transition))
        response = self.call(ChangeState, node + '/change_state', request, timeout)
        return response is not None and response.success

    def parameters(self, node, names, timeout=30.0):
        """The values of the node's parameters, by name, or None without an answer."""
        response = self.call(GetParameters, node + '/get_parameters', GetParameters.Request(names=names), timeout)
        if response is None:
            return None
        return {name: Parameter.from_parameter_msg(
            rcl_interfaces.msg.Parameter(name=name, value=value)).value
            for name, value in zip(names, response.values)}

    def set_parameter(self, node, name, value, timeout=30.0):
        request = SetParameters.Request(parameters=[Parameter(name, value=value).to_parameter_msg()])
        response = self.call(SetParameters, node + '/set_parameters', request, timeout)
        return response is not None and response.results[0].successful

    def receive(self, message_type, topic, count, timeout=30.0):
        """The first messages of a topic, at least count of them unless the timeout ends first."""
        received = []
        subscription = self.node.create_subscription(
            message_type, topic, received.append,
            QoSProfile(depth=1000, reliability=ReliabilityPolicy.RELIABLE))
        try:
            deadline = time.monotonic() + timeout
            while len(received) < count and time.monotonic() < deadline:
                rclpy.spin_once(self.node, timeout_sec=0.1)
            return received
        finally:
            self.node.destroy_subscription(subscription)
