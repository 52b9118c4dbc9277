/*
 * Defines a trigger service whose request holds a single placeholder byte and whose response
 * carries a success flag and a message. Trigger only bundles the two types under the names Request
 * and Response.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ros2_standin/detail/message.hpp"

namespace std_srvs::srv {

struct Trigger_Request {
  ROS2_STANDIN_MESSAGE(Trigger_Request)
  bool operator==(const Trigger_Request& other) const {
    return structure_needs_at_least_one_member == other.structure_needs_at_least_one_member;
  }

  uint8_t structure_needs_at_least_one_member{0};
};

struct Trigger_Response {
  ROS2_STANDIN_MESSAGE(Trigger_Response)
  bool operator==(const Trigger_Response& other) const {
    return success == other.success && message == other.message;
  }

  bool success{false};
  std::string message;
};

struct Trigger {
  using Request = Trigger_Request;
  using Response = Trigger_Response;
};

}  // namespace std_srvs::srv
