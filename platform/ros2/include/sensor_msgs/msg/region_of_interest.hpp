/*
 * Describes a rectangular image window by offset, height and width plus a rectify flag; every
 * member starts at zero or false, and equality compares all five.
 */
#pragma once

#include <cstdint>

#include "ros2_standin/detail/message.hpp"

namespace sensor_msgs::msg {

struct RegionOfInterest {
  ROS2_STANDIN_MESSAGE(RegionOfInterest)
  bool operator==(const RegionOfInterest& other) const {
    return x_offset == other.x_offset && y_offset == other.y_offset && height == other.height &&
           width == other.width && do_rectify == other.do_rectify;
  }

  uint32_t x_offset{0};
  uint32_t y_offset{0};
  uint32_t height{0};
  uint32_t width{0};
  bool do_rectify{false};
};

}  // namespace sensor_msgs::msg
