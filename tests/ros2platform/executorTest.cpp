/*
 * Tests how the rclcpp executor API behaves here: on shutdown, on SIGINT and on cancel, when a
 * second spin is tried, when a node belongs to one executor, in spin_once, and when a callback
 * throws. SetUp adds a lifecycle node named "probe" to a single-threaded executor, and
 * spinInBackground spins it on a std::async thread. TearDown cancels that executor before waiting
 * for the spin, then runs RosTest's teardown.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <stdexcept>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ros2_standin/testing.hpp"
#include "ros2platform/rosTestFixture.h"

namespace {

using pelno::test::RosTest;

// A node added to an executor that can spin on another thread; TearDown always
// stops it, so a failed assertion cannot leave the spin running.
class ExecutorTest : public RosTest {
 protected:
  void SetUp() override {
    RosTest::SetUp();
    node = std::make_shared<rclcpp_lifecycle::LifecycleNode>("probe");
    executor.add_node(node->get_node_base_interface());
  }

  void TearDown() override {
    // Cancel must come first, because waiting on a spin that is still running would never return.
    executor.cancel();
    if (spinning.valid()) spinning.wait();
    RosTest::TearDown();
  }

  void spinInBackground() {
    spinning = std::async(std::launch::async, [this] { executor.spin(); });
    // The 20 ms check only shows that spin did not return at once. A failed ASSERT here ends just
    // this helper, not the test.
    ASSERT_EQ(spinning.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "spin returned early";
  }

  // Bounded at five seconds, so a spin that never ends gives false instead of blocking the test.
  bool spinEnds() { return spinning.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

  std::shared_ptr<rclcpp_lifecycle::LifecycleNode> node;
  rclcpp::executors::SingleThreadedExecutor executor;
  std::future<void> spinning;
};

TEST_F(ExecutorTest, SpinReturnsAfterShutdown) {
  spinInBackground();

  EXPECT_TRUE(rclcpp::shutdown());
  ASSERT_TRUE(spinEnds());
  // get rethrows any exception the spin ended with.
  spinning.get();
  EXPECT_FALSE(rclcpp::ok());
  // A second shutdown returns false.
  EXPECT_FALSE(rclcpp::shutdown());
}

TEST_F(ExecutorTest, SigintShutsDownAndEndsSpin) {
  ros2_standin::testing::LogCapture log;
  spinInBackground();

  ASSERT_EQ(std::raise(SIGINT), 0);
  ASSERT_TRUE(spinEnds());
  spinning.get();
  EXPECT_FALSE(rclcpp::ok());
  EXPECT_EQ(rclcpp::contexts::get_global_default_context()->shutdown_reason(), "signal handler");
  // signum=2 is SIGINT.
  EXPECT_TRUE(log.contains("rclcpp", RCUTILS_LOG_SEVERITY_INFO, "signal_handler(signum=2)"));
}

TEST_F(ExecutorTest, CancelEndsSpinWithoutShutdown) {
  spinInBackground();

  executor.cancel();
  ASSERT_TRUE(spinEnds());
  EXPECT_TRUE(rclcpp::ok());
}

TEST_F(ExecutorTest, SpinningTwiceIsRefused) {
  spinInBackground();
  // The same executor cannot spin on this thread while it spins on another.
  EXPECT_THROW(executor.spin_some(), std::runtime_error);
}

TEST_F(RosTest, ShutdownRemovesTheSignalHandlers) {
  EXPECT_TRUE(rclcpp::signal_handlers_installed());
  rclcpp::shutdown();
  EXPECT_FALSE(rclcpp::signal_handlers_installed());
}

TEST_F(ExecutorTest, NodeBelongsToOneExecutor) {
  const auto base = node->get_node_base_interface();
  rclcpp::executors::SingleThreadedExecutor second;

  EXPECT_THROW(second.add_node(base), std::runtime_error);
  // rclcpp::spin_some on a node uses another executor, so it is refused as well.
  EXPECT_THROW(rclcpp::spin_some(base), std::runtime_error);
  EXPECT_THROW(second.remove_node(base), std::runtime_error);
  executor.remove_node(base);
  EXPECT_NO_THROW(second.add_node(base));
}

TEST_F(ExecutorTest, SpinOnceRunsOneCallbackOrTimesOut) {
  node->declare_parameter("a", 1);
  rclcpp::ParameterEventHandler handler(node);
  int calls = 0;
  auto handle = handler.add_parameter_callback("a", [&](const rclcpp::Parameter&) { ++calls; });

  node->set_parameter(rclcpp::Parameter("a", 2));
  // Two changes queue two parameter events, and each spin_once runs only one.
  node->set_parameter(rclcpp::Parameter("a", 3));
  executor.spin_once(std::chrono::seconds(1));
  EXPECT_EQ(calls, 1);
  executor.spin_once(std::chrono::seconds(1));
  EXPECT_EQ(calls, 2);
  executor.spin_once(std::chrono::milliseconds(1));  // nothing queued: returns after the timeout
  EXPECT_EQ(calls, 2);
}

TEST_F(ExecutorTest, ExceptionFromACallbackLeavesSpin) {
  node->declare_parameter("a", 1);
  rclcpp::ParameterEventHandler handler(node);
  auto handle = handler.add_parameter_callback("a", [](const rclcpp::Parameter&) { throw std::logic_error("bad"); });
  node->set_parameter(rclcpp::Parameter("a", 2));

  EXPECT_THROW(executor.spin(), std::logic_error);
  node->set_parameter(rclcpp::Parameter("a", 3));
  // The exception reset the executor's spinning state, so this call throws the callback's
  // logic_error, not the runtime_error for spinning twice.
  EXPECT_THROW(executor.spin_some(), std::logic_error);  // the executor can spin again
}

}  // namespace
