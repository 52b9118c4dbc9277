/*
 * Defines an image message: header, height, width, encoding string, big-endian flag, step and raw
 * pixel bytes. Equality compares all seven members, including the full data buffer.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "std_msgs/msg/header.hpp"

namespace sensor_msgs::msg {

struct Image {
  ROS2_STANDIN_MESSAGE(Image)
  bool operator==(const Image& other) const {
    return header == other.header && height == other.height && width == other.width && encoding == other.encoding &&
           is_bigendian == other.is_bigendian && step == other.step && data == other.data;
  }

  std_msgs::msg::Header header;
  uint32_t height{0};
  uint32_t width{0};
  std::string encoding;
  uint8_t is_bigendian{0};
  uint32_t step{0};
  std::vector<uint8_t> data;
};

}  // namespace sensor_msgs::msg
