#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "ros2_standin/testing.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno::test {

// One node of type NodeT in a fresh ROS 2 context, driven from the test thread.
template <typename NodeT>
class NodeFixture : public ::testing::Test {
 protected:
  explicit NodeFixture(std::string name) : name(std::move(name)) {}

  void SetUp() override { rclcpp::init(0, nullptr); }
  void TearDown() override {
    node.reset();
    rclcpp::shutdown();
  }

  void Make(std::vector<rclcpp::Parameter> const& overrides) {
    node = std::make_shared<NodeT>(rclcpp::NodeOptions().parameter_overrides(overrides));
  }
  // Runs the parameter callbacks queued by set_parameter, here on the test thread.
  void Set(rclcpp::Parameter const& parameter) {
    ASSERT_TRUE(node->set_parameter(parameter).successful);
    rclcpp::spin_some(node->get_node_base_interface());
  }
  std::shared_ptr<std_srvs::srv::Trigger::Response> Call(std::string const& service) {
    return ros2_standin::testing::callService<std_srvs::srv::Trigger>(node->get_node_base_interface(), service);
  }
  bool Logged(int severity, std::string const& message) const { return log.contains(name, severity, message); }
  size_t Count(std::string const& text) const { return log.count(name, text); }

  std::string const name;
  ros2_standin::testing::LogCapture log;
  std::shared_ptr<NodeT> node;
};

}  // namespace pelno::test
