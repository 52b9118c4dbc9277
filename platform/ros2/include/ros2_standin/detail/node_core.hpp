#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace ros2_standin::detail {

// The node behind the base interface: its names and the queue of callbacks that the
// executor spinning it (or rclcpp::spin_some) runs one at a time.
class NodeCore final : public rclcpp::node_interfaces::NodeBaseInterface {
 public:
  NodeCore(const std::string& name, const std::string& namespace_, rclcpp::Context::SharedPtr context);
  NodeCore(const NodeCore&) = delete;
  NodeCore& operator=(const NodeCore&) = delete;

  const char* get_name() const override { return name_.c_str(); }
  const char* get_namespace() const override { return namespace_.c_str(); }
  const char* get_fully_qualified_name() const override { return fully_qualified_name_.c_str(); }
  rclcpp::Context::SharedPtr get_context() override { return context_; }
  std::atomic_bool& get_associated_with_executor_atomic() override { return associated_with_executor_; }
  std::string resolve_topic_or_service_name(const std::string& name, bool is_service,
                                            bool only_expand = false) const override;

  // "ns.sub.name" for the node "name" in "/ns/sub".
  const std::string& logger_name() const { return logger_name_; }

  void post(std::function<void()> callback);

  // Runs the oldest queued callback on the calling thread; false when none is queued.
  // An exception from the callback propagates to the caller, as from rclcpp's spin.
  bool execute_one();

  // True once nothing is queued or running, false when the timeout passed first.
  bool wait_until_idle(std::chrono::nanoseconds timeout);

  // Held while any callback of this node runs, so that an in-process service call
  // never overlaps the node's executor callbacks.
  std::recursive_mutex& callback_mutex() { return callback_mutex_; }

 private:
  const std::string name_;
  const std::string namespace_;
  const std::string fully_qualified_name_;
  const std::string logger_name_;
  rclcpp::Context::SharedPtr context_;
  std::atomic_bool associated_with_executor_{false};

  std::mutex queue_mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int running_{0};
  std::recursive_mutex callback_mutex_;
};

}  // namespace ros2_standin::detail
