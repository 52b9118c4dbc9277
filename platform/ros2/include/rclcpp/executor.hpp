#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rclcpp/executor_options.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace ros2_standin::detail {
class NodeCore;
}

namespace rclcpp {

class Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(Executor)

  explicit Executor(const rclcpp::ExecutorOptions& options = rclcpp::ExecutorOptions());
  virtual ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void spin() = 0;

  // Throws std::runtime_error when the node already belongs to an executor.
  virtual void add_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);
  virtual void remove_node(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify = true);

  // Runs what is ready, for at most max_duration when it is not zero.
  virtual void spin_some(std::chrono::nanoseconds max_duration = std::chrono::nanoseconds(0));
  // Runs one callback, waiting for it at most timeout (a negative timeout waits until
  // cancel or shutdown).
  virtual void spin_once(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

  void cancel();

 protected:
  // Runs one queued callback of the added nodes, round robin; false when none was queued.
  bool execute_any_ready();
  uint64_t work_generation() const;
  // Returns on new work, cancel or shutdown after `seen`, or when the timeout passed.
  void wait_for_work(uint64_t seen, std::chrono::nanoseconds timeout) const;

  std::atomic_bool spinning{false};
  rclcpp::Context::SharedPtr context_;

 private:
  std::mutex nodes_mutex_;
  std::vector<std::weak_ptr<ros2_standin::detail::NodeCore>> nodes_;
  size_t next_node_{0};
};

}  // namespace rclcpp
