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
#include "pelno_ros2/parameters.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"

namespace pelno_ros2 {

// Marks the callbacks of one device client: a client the node releases itself is
// marked first, so that what its threads still report (the link it closes) is
// dropped instead of taken for a fault.
struct ClientToken {
  std::atomic<bool> live{true};
};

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

// What a node keeps to seek its device again while active: the attempts, the
// streaming the user asked for (a reconnect restores it), whether the device was
// reached since activation, and why the last build failed. Executor thread only.
class DeviceRecovery {
 public:
  using Clock = ReconnectBackoff::Clock;

  void activating() {
    want_streaming = true;
    reached = false;
  }
  // After a build the node asked for: the device is sought while it is absent and `seek`.
  void built(bool ok, bool seek) {
    if (ok) {
      backoff.end();
    } else if (seek) {
      backoff.begin(Clock::now());
    }
  }
  void stop() {
    backoff.end();
    want_streaming = false;
  }
  // A rebuild the node asked for (a parameter changed): the device streams, and is
  // sought while absent, only while the node is `active`. build(start, failure)
  // builds the new client.
  template <typename Build>
  void rebuild(bool active, Build&& build) {
    std::string failure;
    want_streaming = active;
    built(build(active, failure), active);
  }
  bool seeking() const { return backoff.pending(); }
  // A lost device is released (here, on the executor) and sought; an attempt runs when due.
  template <typename Release, typename Attempt>
  void tick(bool lost, Release&& release, Attempt&& attempt) {
    const auto now = Clock::now();
    if (lost && !backoff.pending()) {
      release();
      backoff.begin(now);
    }
    if (backoff.due(now)) attempt();
  }
  // The health message while the device is sought: "<absent>: <why>" or "reconnecting: <why>".
  std::string outage(const char* absent) const {
    std::string message = reached ? "reconnecting" : absent;
    if (!last_failure.empty()) message += ": " + last_failure;
    return message;
  }
  uint32_t attemptsInOutage() const { return backoff.pending() ? backoff.attempts() : 0; }

  ReconnectBackoff backoff;
  bool want_streaming = false;
  bool reached = false;
  // Set while an attempt runs: its repeated lines go to DEBUG.
  bool quiet = false;
  std::string last_failure;
};

// A line of building a client, which a reconnect attempt repeats: DEBUG while the
// attempt runs, else INFO (or ERROR for a failure).
inline void logBuildStep(const DeviceRecovery& recovery, const rclcpp::Logger& logger, const std::string& text) {
  if (recovery.quiet) {
    RCLCPP_DEBUG(logger, "%s", text.c_str());
  } else {
    RCLCPP_INFO(logger, "%s", text.c_str());
  }
}
inline void logBuildFailure(const DeviceRecovery& recovery, const rclcpp::Logger& logger, const std::string& text) {
  if (recovery.quiet) {
    RCLCPP_DEBUG(logger, "%s", text.c_str());
  } else {
    RCLCPP_ERROR(logger, "%s", text.c_str());
  }
}

// One attempt to reach a lost or absent device again: `release` lets the old client
// go, `rebuild(failure)` builds a new one. The repeated lines of a failing attempt
// (the SDK's and the rebuild's own) go to DEBUG while `quiet` is set; one line per
// attempt says how it went, at most every 10 s. Returns the attempts it took once
// the device is back.
template <typename Release, typename Rebuild>
std::optional<uint32_t> attemptReconnect(DeviceRecovery& recovery, const rclcpp::Logger& logger,
                                         const char* device, const std::string& address, Release&& release,
                                         Rebuild&& rebuild) {
  ReconnectBackoff& backoff = recovery.backoff;
  bool& quiet = recovery.quiet;
  const bool log = backoff.attempt(ReconnectBackoff::Clock::now());
  if (log) RCLCPP_INFO(logger, "Reconnecting to %s at %s (attempt %u)", device, address.c_str(), backoff.attempts());
  release();
  std::string failure;
  bool rebuilt = false;
  {
    utils::QuietSdkLogs quiet_sdk;
    quiet = true;
    rebuilt = rebuild(failure);
    quiet = false;
  }
  if (rebuilt) {
    const uint32_t attempts = backoff.attempts();
    backoff.end();
    RCLCPP_INFO(logger, "Reconnected to %s at %s after %u attempt%s", device, address.c_str(), attempts,
                attempts == 1 ? "" : "s");
    return attempts;
  }
  backoff.failed(ReconnectBackoff::Clock::now());
  if (log) {
    RCLCPP_WARN(logger, "The %s at %s is not reachable: %s; next attempt in %.1f s", device, address.c_str(),
                failure.c_str(), std::chrono::duration<double>(backoff.delay()).count());
  }
  return std::nullopt;
}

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
