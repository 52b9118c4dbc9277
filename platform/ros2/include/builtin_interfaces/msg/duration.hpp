/*
 * Message type for a span of time as whole seconds plus a nanosecond part, compared field by
 * field.
 */
#pragma once

#include <cstdint>

#include "ros2_standin/detail/message.hpp"

namespace builtin_interfaces::msg {

struct Duration {
  ROS2_STANDIN_MESSAGE(Duration)
  bool operator==(const Duration& other) const { return sec == other.sec && nanosec == other.nanosec; }

  int32_t sec{0};
  uint32_t nanosec{0};
};

}  // namespace builtin_interfaces::msg
