/*
 * Message giving an allowed integer range for a parameter; the bounds are signed but the step is
 * unsigned.
 */
#pragma once

#include <cstdint>

#include "ros2_standin/detail/message.hpp"

namespace rcl_interfaces::msg {

struct IntegerRange {
  ROS2_STANDIN_MESSAGE(IntegerRange)
  bool operator==(const IntegerRange& other) const {
    return from_value == other.from_value && to_value == other.to_value && step == other.step;
  }

  int64_t from_value{0};
  int64_t to_value{0};
  uint64_t step{0};
};

}  // namespace rcl_interfaces::msg
