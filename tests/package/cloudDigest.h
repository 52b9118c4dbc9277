#pragma once

#include <cstdint>
#include <string>

#include "rclcpp/serialization.hpp"
#include "rclcpp/serialized_message.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

namespace pelno::test {

// FNV-1a over the message as the middleware serializes it: equal digests, equal
// messages, every field and byte of data included.
inline uint64_t CloudDigest(sensor_msgs::msg::PointCloud2 const& cloud) {
  rclcpp::SerializedMessage serialized;
  rclcpp::Serialization<sensor_msgs::msg::PointCloud2>().serialize_message(&cloud, &serialized);
  auto const& bytes = serialized.get_rcl_serialized_message();
  uint64_t digest = 14695981039346656037ull;
  for (size_t i = 0; i < bytes.buffer_length; ++i) {
    digest = (digest ^ bytes.buffer[i]) * 1099511628211ull;
  }
  return digest;
}

inline int64_t StampNs(sensor_msgs::msg::PointCloud2 const& cloud) {
  return int64_t{cloud.header.stamp.sec} * 1'000'000'000 + cloud.header.stamp.nanosec;
}

}  // namespace pelno::test
