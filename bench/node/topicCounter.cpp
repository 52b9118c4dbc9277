#include "node/topicCounter.h"

#include <algorithm>

#include "support/fakeSensorStamps.h"

namespace pelno::bench {

TopicCounter::TopicCounter(rclcpp::Node& node, std::string const& topic, size_t history, size_t linesPerFrame,
                           bool frames)
    : linesPerFrame_(linesPerFrame), frames_(frames) {
  // A const shared pointer: with intra-process communication a single such reader
  // takes the publisher's message itself, without a copy.
  subscription_ = node.create_subscription<sensor_msgs::msg::PointCloud2>(
      topic, rclcpp::QoS(history),
      [this](std::shared_ptr<sensor_msgs::msg::PointCloud2 const> message) { Count(*message); });
}

size_t TopicCounter::Publishers() const { return subscription_->get_publisher_count(); }

void TopicCounter::Count(sensor_msgs::msg::PointCloud2 const& message) {
  auto const line = test::FakeLineIndexOfStamp(rclcpp::Time(message.header.stamp).nanoseconds(), linesPerFrame_);
  // A stamp the fake sensor does not make tells no place in the stream.
  if (line) {
    int64_t const index = static_cast<int64_t>(frames_ ? *line / linesPerFrame_ : *line);
    if (last_ >= 0 && index > last_ + 1) lost_ += static_cast<uint64_t>(index - last_ - 1);
    last_ = std::max(last_, index);
  }
  if (frames_ && message.height != linesPerFrame_) ++incomplete_;
  ++received_;
}

}  // namespace pelno::bench
