#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

namespace pelno::bench {

// Counts what arrives on one of the lidar node's topics and the gaps in the line
// (or frame) indices the fake sensor's stamps give.
class TopicCounter {
 public:
  struct Counts {
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t incomplete = 0;  // frames with fewer rows than a frame has lines
  };

  // history: the subscription's depth (the node publishes with 10).
  TopicCounter(rclcpp::Node& node, std::string const& topic, size_t history, size_t linesPerFrame, bool frames);
  // Publishers this subscription is matched with, in other processes or in this one.
  size_t Publishers() const;
  Counts Snapshot() const { return {received_.load(), lost_.load(), incomplete_.load()}; }

 private:
  void Count(sensor_msgs::msg::PointCloud2 const& message);

  size_t const linesPerFrame_;
  bool const frames_;
  rclcpp::Subscription<sensor_msgs::msg::PointCloud2>::SharedPtr subscription_;
  int64_t last_ = -1;  // only the executor thread touches it
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> incomplete_{0};
};

}  // namespace pelno::bench
