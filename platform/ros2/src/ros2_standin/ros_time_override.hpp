#pragma once

#include <cstdint>
#include <optional>

namespace ros2_standin::detail {

// Process-wide simulated ROS time; empty means ROS time follows the system clock.
void set_ros_time_override(std::optional<int64_t> nanoseconds);
std::optional<int64_t> ros_time_override();

}  // namespace ros2_standin::detail
