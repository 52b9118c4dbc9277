#pragma once

#include "rclcpp/executor.hpp"

namespace rclcpp::executors {

class SingleThreadedExecutor : public rclcpp::Executor {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(SingleThreadedExecutor)

  explicit SingleThreadedExecutor(const rclcpp::ExecutorOptions& options = rclcpp::ExecutorOptions());
  ~SingleThreadedExecutor() override = default;

  // Runs callbacks on this thread until cancel() or shutdown of the context (which
  // SIGINT and SIGTERM trigger after rclcpp::init). Throws std::runtime_error when
  // this executor already spins.
  void spin() override;
};

}  // namespace rclcpp::executors
