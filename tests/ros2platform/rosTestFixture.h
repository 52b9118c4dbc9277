#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "rclcpp/rclcpp.hpp"

namespace pelno::test {

// Each test runs in its own process, so every test gets a fresh default context.
class RosTest : public ::testing::Test {
 protected:
  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override { rclcpp::shutdown(); }
};

// Spins an executor on a thread of its own for the lifetime of this object.
class SpinningExecutor {
 public:
  explicit SpinningExecutor(const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node) {
    executor_.add_node(node);
    thread_ = std::thread([this] {
      spin_thread_.set_value(std::this_thread::get_id());
      executor_.spin();
    });
    thread_id_ = spin_thread_.get_future().get();
  }
  ~SpinningExecutor() {
    executor_.cancel();
    thread_.join();
  }
  SpinningExecutor(const SpinningExecutor&) = delete;
  SpinningExecutor& operator=(const SpinningExecutor&) = delete;

  std::thread::id threadId() const { return thread_id_; }

 private:
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::promise<std::thread::id> spin_thread_;
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace pelno::test
