/*
 * Describes one named field of a point cloud record: its byte offset within a point, a datatype
 * code and an element count. Equality compares all four members.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ros2_standin/detail/message.hpp"

namespace sensor_msgs::msg {

struct PointField {
  ROS2_STANDIN_MESSAGE(PointField)
  bool operator==(const PointField& other) const {
    return name == other.name && offset == other.offset && datatype == other.datatype && count == other.count;
  }

  static constexpr uint8_t INT8 = 1u;
  static constexpr uint8_t UINT8 = 2u;
  static constexpr uint8_t INT16 = 3u;
  static constexpr uint8_t UINT16 = 4u;
  static constexpr uint8_t INT32 = 5u;
  static constexpr uint8_t UINT32 = 6u;
  static constexpr uint8_t FLOAT32 = 7u;
  static constexpr uint8_t FLOAT64 = 8u;

  std::string name;
  uint32_t offset{0};
  // Zero matches none of the eight datatype constants, so sizeOfPointField throws for a field left
  // at its default.
  uint8_t datatype{0};
  uint32_t count{0};
};

}  // namespace sensor_msgs::msg
