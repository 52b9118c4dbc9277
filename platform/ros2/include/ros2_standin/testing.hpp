#pragma once

// Hooks for tests, apart from the ROS 2 API that node code uses: observe what is
// published and logged, call services, control ROS time and wait for a node's
// callbacks. None of this exists in a real ROS 2 install.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "ros2_standin/detail/graph.hpp"
#include "ros2_standin/detail/service_access.hpp"

namespace ros2_standin::testing {

// Copies of every message of type MessageT that an active publisher sends on the topic
// (fully qualified name, e.g. "/pelno_lidar_node/points_line") while this object lives.
// Messages are recorded on the publishing thread.
template <typename MessageT>
class TopicCapture {
 public:
  explicit TopicCapture(const std::string& topic_name) : state_(std::make_shared<State>()) {
    auto state = state_;
    sink_ = detail::add_topic_sink(topic_name, typeid(MessageT), [state](const void* message) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->messages.push_back(*static_cast<const MessageT*>(message));
      state->changed.notify_all();
    });
  }

  std::vector<MessageT> messages() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages;
  }

  std::size_t count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->messages.size();
  }

  std::optional<MessageT> last() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->messages.empty()) return std::nullopt;
    return state_->messages.back();
  }

  // True once at least n messages were recorded, false when the timeout passed first.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->messages.size() >= n; });
  }

  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->messages.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<MessageT> messages;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<void> sink_;
};

// Calls a service by its fully qualified name (e.g. "/pelno_lidar_node/start_sensor")
// on the calling thread, never at the same time as a callback of the service's node.
// Throws std::runtime_error when no live service of that type has the name.
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> callService(
    const std::string& service_name,
    std::shared_ptr<typename ServiceT::Request> request = std::make_shared<typename ServiceT::Request>()) {
  return detail::ServiceAccess::call<ServiceT>(detail::find_service(service_name, typeid(ServiceT)),
                                               std::move(request));
}

// The same with a name relative to the node ("~/start_sensor").
template <typename ServiceT>
std::shared_ptr<typename ServiceT::Response> callService(
    const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node, const std::string& service_name,
    std::shared_ptr<typename ServiceT::Request> request = std::make_shared<typename ServiceT::Request>()) {
  return callService<ServiceT>(node->resolve_topic_or_service_name(service_name, true), std::move(request));
}

struct LogLine {
  int severity;         // RCUTILS_LOG_SEVERITY_DEBUG ... _FATAL
  std::string logger;   // e.g. "pelno_lidar_node", "LifecyclePublisher"
  std::string message;  // the formatted message alone
  std::string line;     // the console line: "[INFO] [<seconds>.<nanoseconds>] [<logger>]: <message>"
};

// Every log line written while this object lives, that is every line that passed its
// logger's level; the lines still go to the console too.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<LogLine> lines(const std::string& logger) const;
  // Lines of the logger whose message contains the text.
  std::size_t count(const std::string& logger, const std::string& text) const;
  bool contains(const std::string& logger, int severity, const std::string& message) const;
  // True once a line of the logger containing the text arrived, false after the timeout.
  bool waitFor(const std::string& logger, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<void> sink_;
};

// True once the node has no queued or running callback (parameter events, lifecycle
// service requests), false when the timeout passed first. Use it while an executor
// spins the node on another thread; without one, rclcpp::spin_some runs them here.
bool waitUntilIdle(const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// While it lives, every ROS-time clock (the nodes' clocks) reads the set time instead
// of the system time.
class RosTimeOverride {
 public:
  explicit RosTimeOverride(int64_t nanoseconds);
  ~RosTimeOverride();
  RosTimeOverride(const RosTimeOverride&) = delete;
  RosTimeOverride& operator=(const RosTimeOverride&) = delete;

  void set(int64_t nanoseconds);
};

}  // namespace ros2_standin::testing
