/*
 * Message giving an allowed floating-point range for a parameter as from_value, to_value and step,
 * compared field by field.
 */
#pragma once

#include "ros2_standin/detail/message.hpp"

namespace rcl_interfaces::msg {

struct FloatingPointRange {
  ROS2_STANDIN_MESSAGE(FloatingPointRange)
  bool operator==(const FloatingPointRange& other) const {
    return from_value == other.from_value && to_value == other.to_value && step == other.step;
  }

  double from_value{0.0};
  double to_value{0.0};
  double step{0.0};
};

}  // namespace rcl_interfaces::msg
