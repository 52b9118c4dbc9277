/*
 * Service types for asking for a lifecycle transition: the request carries a Transition and the
 * response whether it succeeded; ChangeState only binds the two types together.
 */
#pragma once

#include "lifecycle_msgs/msg/transition.hpp"

namespace lifecycle_msgs::srv {

struct ChangeState_Request {
  ROS2_STANDIN_MESSAGE(ChangeState_Request)
  bool operator==(const ChangeState_Request& other) const { return transition == other.transition; }

  lifecycle_msgs::msg::Transition transition;
};

struct ChangeState_Response {
  ROS2_STANDIN_MESSAGE(ChangeState_Response)
  bool operator==(const ChangeState_Response& other) const { return success == other.success; }

  bool success{false};
};

struct ChangeState {
  using Request = ChangeState_Request;
  using Response = ChangeState_Response;
};

}  // namespace lifecycle_msgs::srv
