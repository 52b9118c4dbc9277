#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lifecycle_msgs/msg/transition.hpp"
#include "rclcpp/rclcpp.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "support/ros/rosHarness.h"
#include "support/ros/rosLogCapture.h"

namespace pelno::test {

// One node of type NodeT in this process, spinning on an executor thread beside a
// client node, and driven only through what other processes use: its lifecycle,
// Trigger and parameter services and its topics. Its log lines are captured.
template <typename NodeT>
class NodeFixture : public ::testing::Test {
 protected:
  using Transition = lifecycle_msgs::msg::Transition;

  explicit NodeFixture(std::string name) : name(std::move(name)) {}

  void SetUp() override {
    context.emplace();
    log.emplace();
    client = std::make_shared<rclcpp::Node>("pelno_test_client", TestNamespace());
    spin.emplace();
    spin->Add(client->get_node_base_interface());
    spin->Start();
  }
  void TearDown() override {
    Destroy();
    spin.reset();
    client.reset();
    log.reset();
    context.reset();
  }

  std::string FullName() const { return TestNamespace() + "/" + name; }
  std::string Topic(std::string const& relative) const { return FullName() + "/" + relative; }
  // The logger the node writes to: its namespace, a dot, its name.
  std::string LoggerName() const { return TestNamespace().substr(1) + "." + name; }

  // A new node with these parameter overrides; the previous one is destroyed first.
  // Its parameter events go to a topic of its own: should test processes ever share
  // a domain (more run at once than there are domain ids), their events queued
  // before its own would outrun NodeClient::Set's wait for the node's handling of its own.
  void Make(std::vector<rclcpp::Parameter> const& overrides) {
    Destroy();
    auto options = rclcpp::NodeOptions().parameter_overrides(overrides).arguments(
        {"--ros-args", "-r", "__ns:=" + TestNamespace(), "-r",
         "/parameter_events:=" + TestNamespace() + "/parameter_events"});
    node = std::make_shared<NodeT>(options);
    spin->Add(node->get_node_base_interface());
    remote.emplace(client, FullName());
  }
  // Destroys the node, and the clients that drive it, while nothing spins.
  void Destroy() {
    if (!node) return;
    spin->Stop();
    remote.reset();
    spin->Remove(node->get_node_base_interface());
    node.reset();
    spin->Start();
  }

  uint8_t Configure() { return remote->Transition(Transition::TRANSITION_CONFIGURE); }
  uint8_t Activate() { return remote->Transition(Transition::TRANSITION_ACTIVATE); }
  uint8_t Deactivate() { return remote->Transition(Transition::TRANSITION_DEACTIVATE); }
  uint8_t Cleanup() { return remote->Transition(Transition::TRANSITION_CLEANUP); }
  uint8_t Shutdown() { return remote->Transition(Transition::TRANSITION_ACTIVE_SHUTDOWN); }

  void Set(rclcpp::Parameter const& parameter) { ASSERT_TRUE(remote->Set(parameter).successful); }
  std::shared_ptr<std_srvs::srv::Trigger::Response> Call(std::string const& service) { return remote->Call(service); }
  bool HasService(std::string const& service) const { return remote->HasService(service); }
  // rcutils keeps logger levels in a map that every log call reads without a lock:
  // set them while no other thread logs (before the node exists, executor stopped).
  void SetLogLevel(rclcpp::Logger::Level level) {
    spin->Stop();
    rclcpp::get_logger(LoggerName()).set_level(level);
    spin->Start();
  }

  // A set the node refuses, and a part of the reason it gives.
  struct RefusedSet {
    rclcpp::Parameter bad;
    std::string reason;
  };
  void ExpectRefused(std::vector<RefusedSet> const& cases) {
    for (auto const& c : cases) {
      SCOPED_TRACE(c.bad.get_name() + " " + c.bad.value_to_string());
      auto const result = remote->Set(c.bad);
      EXPECT_FALSE(result.successful);
      EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    }
  }
  // An integer parameter as `ros2 param describe` shows it: described, within [from, to].
  struct DescribedRange {
    std::string name;
    int64_t from;
    int64_t to;
  };
  void ExpectDescribedRanges(std::vector<DescribedRange> const& ranges) {
    for (auto const& r : ranges) {
      auto const descriptor = remote->Describe(r.name);
      EXPECT_FALSE(descriptor.description.empty()) << r.name;
      ASSERT_EQ(descriptor.integer_range.size(), 1u) << r.name;
      EXPECT_EQ(descriptor.integer_range[0].from_value, r.from);
      EXPECT_EQ(descriptor.integer_range[0].to_value, r.to);
    }
  }

  bool Logged(int severity, std::string const& message) const { return log->contains(LoggerName(), severity, message); }
  size_t Count(std::string const& text) const { return log->count(LoggerName(), text); }

  std::string const name;
  std::optional<RosContext> context;
  std::optional<RosLogCapture> log;
  rclcpp::Node::SharedPtr client;
  std::optional<SpinThread> spin;  // an executor needs the context
  std::shared_ptr<NodeT> node;
  std::optional<NodeClient> remote;
};

}  // namespace pelno::test
