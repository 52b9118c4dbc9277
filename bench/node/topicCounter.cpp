#include "node/topicCounter.h"

#include <algorithm>

namespace pelno::bench {

TopicCounter::TopicCounter(rclcpp::Node& node, std::string const& topic, size_t history, size_t linesPerFrame,
                           bool frames)
    : linesPerFrame_(linesPerFrame),
      frameIntervalUs_(std::max(FRAME_INTERVAL_US, linesPerFrame * LINE_INTERVAL_US)),
      frames_(frames) {
  // A const shared pointer: with intra-process communication a single such reader
  // takes the publisher's message itself, without a copy.
  subscription_ = node.create_subscription<sensor_msgs::msg::PointCloud2>(
      topic, rclcpp::QoS(history),
      [this](std::shared_ptr<sensor_msgs::msg::PointCloud2 const> message) { Count(*message); });
}

size_t TopicCounter::Publishers() const { return subscription_->get_publisher_count(); }

void TopicCounter::Count(sensor_msgs::msg::PointCloud2 const& message) {
  uint64_t const us = uint64_t(message.header.stamp.sec) * 1'000'000 + message.header.stamp.nanosec / 1000;
  uint64_t const since = us - FIRST_FRAME_US;
  uint64_t const frame = since / frameIntervalUs_;
  uint64_t const line = since % frameIntervalUs_ / LINE_INTERVAL_US;
  int64_t const index = static_cast<int64_t>(frames_ ? frame : frame * linesPerFrame_ + line);
  if (last_ >= 0 && index > last_ + 1) lost_ += static_cast<uint64_t>(index - last_ - 1);
  last_ = std::max(last_, index);
  if (frames_ && message.height != linesPerFrame_) ++incomplete_;
  ++received_;
}

}  // namespace pelno::bench
