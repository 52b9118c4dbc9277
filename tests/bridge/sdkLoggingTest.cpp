#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelno/sdk/logging.h"
#include "pelno_ros2/parameters.hpp"
#include "rclcpp/logger.hpp"
#include "rcutils/logging.h"
#include "support/ros/rosHarness.h"
#include "support/ros/rosLogCapture.h"

using pelno_ros2::utils::initializeSdkLogging;
using pelno::test::RosContext;
using LogCapture = pelno::test::RosLogCapture;

namespace {

constexpr char LOGGER[] = "pelno_lidar_node";

// Messages of the logger that came from the test's own SDK lines.
std::vector<std::string> SdkLines(LogCapture const& log) {
  std::vector<std::string> messages;
  for (auto const& line : log.lines(LOGGER)) {
    if (line.message.rfind("sdk ", 0) == 0) messages.push_back(line.message);
  }
  return messages;
}

TEST(SdkLogForwarding, EachSdkSeverityReachesItsRosLevel) {
  RosContext context;
  LogCapture log;
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  initializeSdkLogging(rclcpp::get_logger(LOGGER));  // a temporary: the callback keeps its own copy

  pelno::sdk::Log(pelno::sdk::ERROR, L"sdk error");
  pelno::sdk::Log(pelno::sdk::WARNING, L"sdk warning");
  pelno::sdk::Log(pelno::sdk::INFO, L"sdk info");
  pelno::sdk::Log(pelno::sdk::DEBUG, L"sdk debug");

  EXPECT_EQ(SdkLines(log), (std::vector<std::string>{"sdk error", "sdk warning", "sdk info", "sdk debug"}));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_INFO, "Initializing logging ..."));
  EXPECT_TRUE(
      log.contains(LOGGER, RCUTILS_LOG_SEVERITY_INFO, "Initialized SDK logging to forward SDK messages to ROS2"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_ERROR, "sdk error"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_WARN, "sdk warning"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_INFO, "sdk info"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_DEBUG, "sdk debug"));
}

TEST(SdkLogForwarding, DebugNeedsBothFiltersAndUnknownSeveritiesAreDropped) {
  RosContext context;
  LogCapture log;
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Info);
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);  // the SDK's default
  initializeSdkLogging(rclcpp::get_logger(LOGGER));

  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the SDK's INFO");
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the SDK again");
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Info);
  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the ROS logger");
  // A severity past DEBUG reaches the callback only once the SDK admits it.
  pelno::sdk::SetLogSeverity(static_cast<pelno::sdk::Severity>(7));
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  pelno::sdk::Log(static_cast<pelno::sdk::Severity>(7), L"no ROS level for this");

  EXPECT_EQ(log.count(LOGGER, "stopped"), 0u);
  EXPECT_EQ(log.count(LOGGER, "no ROS level"), 0u);
  pelno::sdk::Log(pelno::sdk::INFO, L"still forwarding");
  EXPECT_EQ(log.count(LOGGER, "still forwarding"), 1u);
}

TEST(SdkLogForwarding, TextArrivesVerbatimAsUtf8) {
  RosContext context;
  LogCapture log;
  initializeSdkLogging(rclcpp::get_logger(LOGGER));
  pelno::sdk::Log(pelno::sdk::WARNING, L"100% done %s %d %n");
  pelno::sdk::Log(pelno::sdk::INFO, L"Temperatur 25 \u00B0C \u4E2D \U0001F600");

  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_WARN, "100% done %s %d %n"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_INFO,
                           "Temperatur 25 \xC2\xB0"
                           "C \xE4\xB8\xAD \xF0\x9F\x98\x80"));
}

}  // namespace
