#pragma once

#include <cstdint>

#include "builtin_interfaces/msg/time.hpp"
#include "rcl/time.h"
#include "rclcpp/duration.hpp"

namespace rclcpp {

class Time {
 public:
  // Throws std::runtime_error for negative seconds.
  Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  explicit Time(int64_t nanoseconds = 0, rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);
  Time(const Time& rhs) = default;
  // Throws std::runtime_error for a negative stamp.
  Time(const builtin_interfaces::msg::Time& time_msg, rcl_clock_type_t clock_type = RCL_ROS_TIME);  // NOLINT

  // Whole seconds and the non-negative nanosecond remainder (floor division).
  operator builtin_interfaces::msg::Time() const;

  Time& operator=(const Time& rhs) = default;
  Time& operator=(const builtin_interfaces::msg::Time& time_msg);

  // Comparing or subtracting times of different clock types throws std::runtime_error.
  bool operator==(const Time& rhs) const;
  bool operator!=(const Time& rhs) const;
  bool operator<(const Time& rhs) const;
  bool operator<=(const Time& rhs) const;
  bool operator>=(const Time& rhs) const;
  bool operator>(const Time& rhs) const;

  // Overflow of the signed 64-bit nanosecond count throws std::overflow_error.
  Time operator+(const Duration& rhs) const;
  Duration operator-(const Time& rhs) const;
  Time operator-(const Duration& rhs) const;
  Time& operator+=(const Duration& rhs);
  Time& operator-=(const Duration& rhs);

  rcl_time_point_value_t nanoseconds() const { return nanoseconds_; }
  double seconds() const;
  rcl_clock_type_t get_clock_type() const { return clock_type_; }

  static Time max(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

 private:
  rcl_time_point_value_t nanoseconds_{0};
  rcl_clock_type_t clock_type_{RCL_SYSTEM_TIME};
};

Time operator+(const Duration& lhs, const Time& rhs);

}  // namespace rclcpp
