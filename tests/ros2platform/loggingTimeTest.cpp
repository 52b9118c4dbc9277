/*
 * Checks the logging macros and the time types: the console line format, printf and stream
 * formatting, per-logger thresholds inherited along dotted names, once-only logging, splitting
 * nanosecond stamps into message sec and nanosec, refusal of invalid time operations, and a node
 * clock that follows a simulated time override. LogCapture collects the lines logged while it
 * lives, and each test reads them back by logger name.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "builtin_interfaces/msg/time.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ros2_standin/testing.hpp"
#include "ros2platform/rosTestFixture.h"

namespace {

using pelno::test::RosTest;
using ros2_standin::testing::LogCapture;

TEST(Ros2Logging, WritesTheConsoleLineWithPrintfFormatting) {
  LogCapture log;
  const auto logger = rclcpp::get_logger("pelno_lidar_node");
  RCLCPP_INFO(logger, "Connecting to sensor at %s:%d", "10.10.100.11", 4000);
  // The text goes in as the argument to "%s", so its percent signs must appear verbatim rather
  // than be expanded.
  RCLCPP_WARN(logger, "%s", "100% literal %d");
  RCLCPP_ERROR_STREAM(logger, "stream " << 42);

  const auto lines = log.lines("pelno_lidar_node");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, RCUTILS_LOG_SEVERITY_INFO);
  EXPECT_EQ(lines[0].message, "Connecting to sensor at 10.10.100.11:4000");
  // The expected line is the bracketed severity, then a seconds.nanoseconds stamp with exactly
  // nine fraction digits, then the bracketed logger name, then the message.
  EXPECT_TRUE(std::regex_match(
      lines[0].line,
      std::regex(R"(\[INFO\] \[\d+\.\d{9}\] \[pelno_lidar_node\]: Connecting to sensor at 10\.10\.100\.11:4000)")))
      << lines[0].line;
  EXPECT_EQ(lines[1].message, "100% literal %d");
  EXPECT_EQ(lines[1].line.substr(0, 7), "[WARN] ");
  EXPECT_EQ(lines[2].message, "stream 42");
  EXPECT_EQ(lines[2].line.substr(0, 8), "[ERROR] ");
}

// Levels belong to names. "node.sdk" has no level of its own until one is set, so it takes WARN
// from "node". Once child is set to Debug, "node.sdk.deeper" inherits DEBUG from it.
TEST(Ros2Logging, ThresholdIsPerLoggerAndInherited) {
  LogCapture log;
  auto parent = rclcpp::get_logger("node");
  auto child = parent.get_child("sdk");
  const auto other = rclcpp::get_logger("other");
  int evaluated = 0;
  // Counts how often a macro evaluated its arguments. Filtered calls must not call it, which is
  // why the two shown lines carry 1 and 2.
  auto count = [&] { return ++evaluated; };

  RCLCPP_DEBUG(other, "hidden %d", count());  // default level INFO
  parent.set_level(rclcpp::Logger::Level::Warn);
  RCLCPP_INFO(child, "hidden %d", count());  // inherits WARN from "node"
  RCLCPP_WARN(child, "shown %d", count());
  child.set_level(rclcpp::Logger::Level::Debug);
  RCLCPP_DEBUG(child, "shown %d", count());
  RCLCPP_INFO(parent, "hidden %d", count());

  EXPECT_EQ(evaluated, 2) << "arguments of a filtered line are not evaluated";
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.contains("node.sdk", RCUTILS_LOG_SEVERITY_WARN, "shown 1"));
  EXPECT_TRUE(log.contains("node.sdk", RCUTILS_LOG_SEVERITY_DEBUG, "shown 2"));
  EXPECT_EQ(rcutils_logging_get_logger_effective_level("node.sdk.deeper"), RCUTILS_LOG_SEVERITY_DEBUG);
  // A level value the logging library does not accept must be refused with
  // RCUTILS_RET_INVALID_ARGUMENT.
  EXPECT_EQ(rcutils_logging_set_logger_level("node", 7), RCUTILS_RET_INVALID_ARGUMENT);
}

TEST(Ros2Logging, OnceMacroLogsOnlyTheFirstTime) {
  LogCapture log;
  const auto logger = rclcpp::get_logger("once");
  // All three passes go through the same macro call, so only the first pass, i = 0, is logged.
  for (int i = 0; i < 3; ++i) RCLCPP_WARN_ONCE(logger, "pass %d", i);
  EXPECT_EQ(log.count("once", "pass"), 1u);
  EXPECT_TRUE(log.contains("once", RCUTILS_LOG_SEVERITY_WARN, "pass 0"));
}

// Input nanoseconds paired with the sec and nanosec the message must hold.
struct StampCase {
  int64_t nanoseconds;
  int32_t sec;
  uint32_t nanosec;
};

class TimeToMessage : public ::testing::TestWithParam<StampCase> {};

// nanosec must stay within [0, 999999999]. For example, -1 ns splits into sec -1 and nanosec
// 999999999, since -1 s + 0.999999999 s = -1 ns. The round trip is checked only for non-negative
// inputs, because a message with negative sec is refused by the next test.
TEST_P(TimeToMessage, SplitsIntoSecondsAndNonNegativeRemainder) {
  const auto& c = GetParam();
  const rclcpp::Time time(c.nanoseconds, RCL_ROS_TIME);
  const builtin_interfaces::msg::Time message = time;
  EXPECT_EQ(message.sec, c.sec);
  EXPECT_EQ(message.nanosec, c.nanosec);
  EXPECT_EQ(time.get_clock_type(), RCL_ROS_TIME);
  if (c.nanoseconds >= 0) {
    EXPECT_EQ(rclcpp::Time(message).nanoseconds(), c.nanoseconds);
  }
}

INSTANTIATE_TEST_SUITE_P(Stamps, TimeToMessage,
                         ::testing::Values(StampCase{1700000000123456000, 1700000000, 123456000}, StampCase{0, 0, 0},
                                           StampCase{999999999, 0, 999999999}, StampCase{1000000000, 1, 0},
                                           StampCase{-1, -1, 999999999}));

// Each of these must throw: a Time built from -1 seconds, a message with negative sec, a
// comparison of ROS time with system time, and an addition past INT64_MAX. Subtracting two
// same-clock times gives a Duration, e.g. 5.0 s - 2.5 s = 2.5 s.
TEST(Ros2Time, RefusesNegativeStampsMixedClocksAndOverflow) {
  EXPECT_THROW(rclcpp::Time(-1, 0u), std::runtime_error);
  builtin_interfaces::msg::Time negative;
  negative.sec = -5;
  EXPECT_THROW(rclcpp::Time{negative}, std::runtime_error);
  EXPECT_THROW((void)(rclcpp::Time(int64_t{1}, RCL_ROS_TIME) < rclcpp::Time(int64_t{2}, RCL_SYSTEM_TIME)), std::runtime_error);
  EXPECT_THROW(rclcpp::Time(INT64_MAX, RCL_ROS_TIME) + rclcpp::Duration(1, 0), std::overflow_error);
  EXPECT_EQ((rclcpp::Time(5000000000, RCL_ROS_TIME) - rclcpp::Time(2500000000, RCL_ROS_TIME)).seconds(), 2.5);
}

// Without an override the clock reads above the given threshold. Inside the scope, RosTimeOverride
// makes now() return exactly 42 ns and marks ROS time active. Leaving the scope brings back the
// larger reading.
TEST_F(RosTest, NodeClockIsRosTimeAndFollowsTheOverride) {
  auto node = std::make_shared<rclcpp_lifecycle::LifecycleNode>("probe");
  EXPECT_EQ(node->now().get_clock_type(), RCL_ROS_TIME);
  EXPECT_GT(node->now().nanoseconds(), 1600000000LL * 1000000000LL);
  {
    ros2_standin::testing::RosTimeOverride simulated(42);
    EXPECT_EQ(node->now().nanoseconds(), 42);
    EXPECT_TRUE(node->get_clock()->ros_time_is_active());
  }
  EXPECT_GT(node->now().nanoseconds(), 42);
}

}  // namespace
