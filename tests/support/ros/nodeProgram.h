#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/ros/rosHarness.h"

namespace pelno::test {

// The test's side: a client node spinning on a thread, in the namespace the node
// programs are started in.
class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<rclcpp::Node>("pelno_test_client", TestNamespace());
    spin.emplace();
    spin->Add(client->get_node_base_interface());
    spin->Start();
  }
  void TearDown() override {
    // Clients and subscriptions go while no wait set holds them (see NodeClient).
    spin.reset();
    remote.reset();
    captures.clear();
    client.reset();
  }

  // A capture of a topic of the node, kept until the end of the test.
  template <typename Message>
  TopicCapture<Message>& Capture(std::string const& node, std::string const& relative) {
    auto capture = std::make_shared<TopicCapture<Message>>(*client, TestNamespace() + "/" + node + "/" + relative);
    captures.push_back(capture);
    return *capture;
  }

  // Configures and activates the node in the program through its lifecycle services,
  // with the captures matched to its publishers (created on configure) in between.
  template <typename... Captures>
  void ConfigureAndActivate(std::string const& node, Captures const&... matched) {
    remote.emplace(client, TestNamespace() + "/" + node);
    ASSERT_TRUE(remote->WaitUntilAnswering(std::chrono::seconds(30)));
    ASSERT_EQ(remote->Transition(lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE),
              lifecycle_msgs::msg::State::PRIMARY_STATE_INACTIVE);
    ASSERT_TRUE(WaitUntil([&] { return ((matched.publishers() == 1) && ...); }, std::chrono::seconds(10)));
    ASSERT_EQ(remote->Transition(lifecycle_msgs::msg::Transition::TRANSITION_ACTIVATE),
              lifecycle_msgs::msg::State::PRIMARY_STATE_ACTIVE);
  }

  // Ctrl-C ends the program cleanly: exit status 0, the node destroyed.
  static void ExpectCleanEnd(ChildProcess& program, std::string const& title) {
    int const status = program.Interrupt();
    std::string const output = program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
    auto const shutdown = output.find(title + " shutting down");
    auto const destroyed = output.find(title + " destroyed");
    EXPECT_NE(shutdown, std::string::npos) << output;
    EXPECT_NE(destroyed, std::string::npos) << output;
    EXPECT_LT(shutdown, destroyed);
  }

  RosContext context;
  rclcpp::Node::SharedPtr client;
  std::optional<SpinThread> spin;
  std::optional<NodeClient> remote;
  std::vector<std::shared_ptr<void>> captures;
};

}  // namespace pelno::test
