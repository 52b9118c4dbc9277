/*
 * Defines a point cloud message whose data holds height rows of row_step bytes, each point
 * occupying point_step bytes laid out by the fields list. Equality compares all nine members,
 * including the raw bytes.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "sensor_msgs/msg/point_field.hpp"
#include "std_msgs/msg/header.hpp"

namespace sensor_msgs::msg {

struct PointCloud2 {
  ROS2_STANDIN_MESSAGE(PointCloud2)
  bool operator==(const PointCloud2& other) const {
    return header == other.header && height == other.height && width == other.width && fields == other.fields &&
           is_bigendian == other.is_bigendian && point_step == other.point_step && row_step == other.row_step &&
           data == other.data && is_dense == other.is_dense;
  }

  std_msgs::msg::Header header;
  uint32_t height{0};
  uint32_t width{0};
  std::vector<PointField> fields;
  bool is_bigendian{false};
  uint32_t point_step{0};
  uint32_t row_step{0};
  std::vector<uint8_t> data;
  bool is_dense{false};
};

}  // namespace sensor_msgs::msg
