/*
 * Message returned for a parameter change: whether it succeeded, and a reason as text.
 */
#pragma once

#include <string>

#include "ros2_standin/detail/message.hpp"

namespace rcl_interfaces::msg {

struct SetParametersResult {
  ROS2_STANDIN_MESSAGE(SetParametersResult)
  bool operator==(const SetParametersResult& other) const {
    return successful == other.successful && reason == other.reason;
  }

  bool successful{false};
  std::string reason;
};

}  // namespace rcl_interfaces::msg
