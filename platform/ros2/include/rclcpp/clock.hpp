#pragma once

#include "rcl/time.h"
#include "rclcpp/macros.hpp"
#include "rclcpp/time.hpp"

namespace rclcpp {

class Clock {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Clock)

  explicit Clock(rcl_clock_type_t clock_type = RCL_SYSTEM_TIME);

  // Steady time for RCL_STEADY_TIME; otherwise system time, except that ROS time
  // follows an active time override.
  Time now() const;

  // Whether ROS time is currently overridden (in-process simulated time).
  bool ros_time_is_active() const;

  rcl_clock_type_t get_clock_type() const noexcept { return clock_type_; }

 private:
  rcl_clock_type_t clock_type_;
};

}  // namespace rclcpp
