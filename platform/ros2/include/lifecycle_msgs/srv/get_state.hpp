/*
 * Service types for asking a node's current lifecycle state. The request holds only a single
 * unused byte, so the struct is not empty, and the response carries the State.
 */
#pragma once

#include <cstdint>

#include "lifecycle_msgs/msg/state.hpp"

namespace lifecycle_msgs::srv {

struct GetState_Request {
  ROS2_STANDIN_MESSAGE(GetState_Request)
  bool operator==(const GetState_Request& other) const {
    return structure_needs_at_least_one_member == other.structure_needs_at_least_one_member;
  }

  uint8_t structure_needs_at_least_one_member{0};
};

struct GetState_Response {
  ROS2_STANDIN_MESSAGE(GetState_Response)
  bool operator==(const GetState_Response& other) const { return current_state == other.current_state; }

  lifecycle_msgs::msg::State current_state;
};

struct GetState {
  using Request = GetState_Request;
  using Response = GetState_Response;
};

}  // namespace lifecycle_msgs::srv
