#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "diagnostic_msgs/msg/diagnostic_status.hpp"
#include "diagnostic_msgs/msg/key_value.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"

namespace pelno_ros2 {

inline bool isActive(rclcpp_lifecycle::LifecycleNode& node) {
  return node.get_current_state().id() == lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE;
}

// When to try to reach a lost or absent device again: first soon, then ever more
// rarely, never more rarely than every 10 s; and whether an attempt gets a log line
// (at most one every 10 s, the first always).
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds FIRST{500};
  static constexpr std::chrono::milliseconds LONGEST{10000};
  static constexpr std::chrono::milliseconds LOG_INTERVAL{10000};

  // A new outage: the first attempt is due FIRST from now.
  void begin(Clock::time_point now) {
    pending_ = true;
    attempts_ = 0;
    delay_ = FIRST;
    due_ = now + delay_;
    last_log_.reset();
  }
  void end() { pending_ = false; }
  bool pending() const { return pending_; }
  bool due(Clock::time_point now) const { return pending_ && now >= due_; }
  // Counts an attempt that failed and schedules the next.
  void failed(Clock::time_point now) {
    delay_ = std::min<std::chrono::milliseconds>(delay_ * 2, LONGEST);
    due_ = now + delay_;
  }
  // Counts the attempt about to start; true when it may write a log line.
  bool attempt(Clock::time_point now) {
    ++attempts_;
    if (last_log_ && now - *last_log_ < LOG_INTERVAL) return false;
    last_log_ = now;
    return true;
  }
  uint32_t attempts() const { return attempts_; }
  std::chrono::milliseconds delay() const { return delay_; }

 private:
  bool pending_ = false;
  uint32_t attempts_ = 0;
  std::chrono::milliseconds delay_{FIRST};
  Clock::time_point due_{};
  std::optional<Clock::time_point> last_log_;
};

// Messages per second between two readings of a running count.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  double read(uint64_t count, Clock::time_point now) {
    double rate = 0.0;
    if (started_ && now > at_) {
      rate = static_cast<double>(count - count_) / std::chrono::duration<double>(now - at_).count();
    }
    started_ = true;
    count_ = count;
    at_ = now;
    return rate;
  }

 private:
  bool started_ = false;
  uint64_t count_ = 0;
  Clock::time_point at_{};
};

inline std::string formatRate(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

// The once-a-second status a user reads at a glance: "<node>: health", for the device
// at hardware_id.
inline diagnostic_msgs::msg::DiagnosticStatus makeHealthStatus(
    uint8_t level, const std::string& node_name, const std::string& hardware_id, std::string message,
    std::vector<std::pair<std::string, std::string>> values) {
  diagnostic_msgs::msg::DiagnosticStatus status;
  status.level = level;
  status.name = node_name + ": health";
  status.message = std::move(message);
  status.hardware_id = hardware_id;
  for (auto& [key, value] : values) {
    diagnostic_msgs::msg::KeyValue entry;
    entry.key = std::move(key);
    entry.value = std::move(value);
    status.values.push_back(std::move(entry));
  }
  return status;
}

// Sends one status on a node's diagnostics topic while it is active. The publisher
// is taken under the node's mutex: a cleanup may drop it meanwhile.
inline void sendDiagnostic(
    std::mutex& mutex,
    const rclcpp_lifecycle::LifecyclePublisher<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr& publisher,
    const rclcpp::Time& stamp, diagnostic_msgs::msg::DiagnosticStatus status) {
  auto diagnostics = std::make_unique<diagnostic_msgs::msg::DiagnosticArray>();
  diagnostics->header.stamp = stamp;
  diagnostics->status.push_back(std::move(status));
  std::decay_t<decltype(publisher)> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken = publisher;
  }
  if (taken && taken->is_activated()) taken->publish(std::move(diagnostics));
}

}  // namespace pelno_ros2
