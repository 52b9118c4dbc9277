/*
 * Tests the bridge that forwards SDK log lines into a ROS 2 logger. initializeSdkLogging installs
 * a forwarder as the SDK's log callback, and makeSdkLogForwarder returns such a forwarder for
 * direct calls. Each line must pass the SDK's severity filter; it is then mapped to a ROS level,
 * converted from wide text to UTF-8 and checked against the ROS logger's own level. RosContext
 * sets up ROS for each test, and RosLogCapture records what reaches the logger, so lines are
 * compared by logger, level and text. The forwarder also adds point clouds from the SDK's discard
 * reports to a running total.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "pelno/sdk/logging.h"
#include "pelno_ros2/parameters.hpp"
#include "rclcpp/logger.hpp"
#include "rcutils/logging.h"
#include "sdk_log_forwarder.hpp"
#include "support/ros/rosHarness.h"
#include "support/ros/rosLogCapture.h"

using pelno::test::RosContext;
using pelno_ros2::utils::initializeSdkLogging;
using pelno_ros2::utils::makeSdkLogForwarder;
using LogCapture = pelno::test::RosLogCapture;

namespace {

// All forwarded lines go to this logger name, and the captured lines are filtered by it.
constexpr char LOGGER[] = "pelno_lidar_node";

// Messages of the logger that came from the test's own SDK lines.
std::vector<std::string> SdkLines(LogCapture const& log) {
  std::vector<std::string> messages;
  // rfind at position 0 is a prefix test; it keeps the test's own "sdk " lines and skips the
  // initialization messages.
  for (auto const& line : log.lines(LOGGER)) {
    if (line.message.rfind("sdk ", 0) == 0) messages.push_back(line.message);
  }
  return messages;
}

TEST(SdkLogForwarding, EachSdkSeverityReachesItsRosLevel) {
  RosContext context;
  LogCapture log;
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  // Both filters are opened to DEBUG so that all four severities get through.
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  initializeSdkLogging(rclcpp::get_logger(LOGGER));  // a temporary: the callback keeps its own copy

  pelno::sdk::Log(pelno::sdk::ERROR, L"sdk error");
  pelno::sdk::Log(pelno::sdk::WARNING, L"sdk warning");
  pelno::sdk::Log(pelno::sdk::INFO, L"sdk info");
  pelno::sdk::Log(pelno::sdk::DEBUG, L"sdk debug");

  // The lines must arrive in the order they were logged.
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

  // Each of the three DEBUG lines is blocked by a different filter: first the SDK at INFO, then
  // the SDK again with ROS at DEBUG, then ROS at INFO with the SDK at DEBUG.
  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the SDK's INFO");
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the SDK again");
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Info);
  pelno::sdk::Log(pelno::sdk::DEBUG, L"stopped by the ROS logger");
  // A severity past DEBUG reaches the callback only once the SDK admits it.
  pelno::sdk::SetLogSeverity(static_cast<pelno::sdk::Severity>(7));
  rclcpp::get_logger(LOGGER).set_level(rclcpp::Logger::Level::Debug);
  // Severity 7 passes both filters but has no ROS level, so the forwarder drops it.
  pelno::sdk::Log(static_cast<pelno::sdk::Severity>(7), L"no ROS level for this");

  EXPECT_EQ(log.count(LOGGER, "stopped"), 0u);
  EXPECT_EQ(log.count(LOGGER, "no ROS level"), 0u);
  // A line logged after the dropped one still arrives, so dropping did not remove the callback.
  pelno::sdk::Log(pelno::sdk::INFO, L"still forwarding");
  EXPECT_EQ(log.count(LOGGER, "still forwarding"), 1u);
}

TEST(SdkLogForwarding, TextArrivesVerbatimAsUtf8) {
  RosContext context;
  LogCapture log;
  initializeSdkLogging(rclcpp::get_logger(LOGGER));
  // Percent signs must come through literally, which shows the text is not used as a format
  // string.
  pelno::sdk::Log(pelno::sdk::WARNING, L"100% done %s %d %n");
  // These characters take two, three and four UTF-8 bytes, so each encoding length is checked.
  pelno::sdk::Log(pelno::sdk::INFO, L"Temperatur 25 \u00B0C \u4E2D \U0001F600");

  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_WARN, "100% done %s %d %n"));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_INFO,
                           "Temperatur 25 \xC2\xB0"
                           "C \xE4\xB8\xAD \xF0\x9F\x98\x80"));
}

// The SDK's own Log refuses such texts before any callback sees them, so the
// forwarder that initializeSdkLogging installs is called directly; its lines go
// through the real ROS 2 logger all the same.
TEST(SdkLogForwarding, CharactersUtf8CannotCarryAreReplacedAndTheLineKept) {
  struct Case {
    char const* what;
    std::vector<uint32_t> characters;  // between "sdk <" and ">"
    char const* utf8;
  };
  // Each unit that cannot be encoded becomes one replacement sequence, and the rest of the line is
  // kept. With two highs and then a low, only the first high is replaced, and the second high
  // pairs with the low.
  Case const cases[] = {
      {"lone high surrogate", {'a', 0xD800, 'z'}, "a\xEF\xBF\xBDz"},
      {"lone low surrogate", {0xDC00, 0xB0}, "\xEF\xBF\xBD\xC2\xB0"},
      {"high surrogate at the end", {'a', 0xDBFF}, "a\xEF\xBF\xBD"},
      {"two highs, then a low", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"pair in the wrong order", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", {0x110000, 'q'}, "\xEF\xBF\xBDq"},
      {"negative wchar_t", {0xFFFFFFFF}, "\xEF\xBF\xBD"},
      // A UTF-16 pair in two wide characters is joined into its one character.
      {"surrogate pair", {0xD83D, 0xDE00, 0x10FFFF}, "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  RosContext context;
  LogCapture log;
  auto const forward = makeSdkLogForwarder(rclcpp::get_logger(LOGGER));
  std::vector<std::string> expected;
  for (auto const& c : cases) {
    std::wstring message = L"sdk <";
    // The cast to wchar_t turns 0xFFFFFFFF negative where wchar_t is a signed 32-bit type, which
    // the case name assumes.
    for (uint32_t character : c.characters) message.push_back(static_cast<wchar_t>(character));
    // The "<" and ">" around the characters and the trailing "100%" show that neighbouring
    // characters are untouched and that the line is not used as a format.
    message += L"> 100%";
    forward(pelno::sdk::WARNING, message);
    expected.push_back(std::string("sdk <") + c.utf8 + "> 100%");
  }
  auto const lines = SdkLines(log);
  // The test expects one captured line per case, in order, so that cases can be matched by index.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(lines[i], expected[i]);
    EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_WARN, expected[i]));
  }

  // The whole way, from an SDK log call to the ROS log.
  initializeSdkLogging(rclcpp::get_logger(LOGGER));
  // The lone high surrogate is the last character, so nothing follows it for it to pair with.
  pelno::sdk::Log(pelno::sdk::WARNING, std::wstring(L"sdk lone ") + static_cast<wchar_t>(0xD800));
  EXPECT_TRUE(log.contains(LOGGER, RCUTILS_LOG_SEVERITY_WARN, "sdk lone \xEF\xBF\xBD"));
}

}  // namespace

namespace {

// The data handler's discard reports are counted as they pass; nothing else is.
TEST(SdkLogForwarding, DiscardReportsAreCountedAndOtherLinesAreNot) {
  RosContext context;
  LogCapture log;
  auto const forward = makeSdkLogForwarder(rclcpp::get_logger(LOGGER));
  struct Case {
    pelno::sdk::Severity severity;
    std::wstring text;
    uint64_t counted;
  };
  // Only WARNING lines with the exact wording and a decimal count are counted. The INFO line, a
  // letter in place of the count, a missing count, a cut-off sentence and a count too large for 64
  // bits all add 0.
  Case const cases[] = {
      {pelno::sdk::WARNING, L"In the last 10 seconds 7 point clouds were discarded because the callback was busy.", 7},
      {pelno::sdk::WARNING, L"In the last 10 seconds 1 point clouds were discarded because the callback was busy.", 1},
      {pelno::sdk::INFO, L"In the last 10 seconds 5 point clouds were discarded because the callback was busy.", 0},
      {pelno::sdk::WARNING, L"In the last 10 seconds x point clouds were discarded because the callback was busy.", 0},
      {pelno::sdk::WARNING, L"In the last 10 seconds  point clouds were discarded because the callback was busy.", 0},
      {pelno::sdk::WARNING, L"In the last 10 seconds 5 point clouds were discarded", 0},
      {pelno::sdk::WARNING, L"In the last 10 seconds 99999999999999999999999 point clouds were discarded because "
                            L"the callback was busy.", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // The counter is a running total that persists across cases, so each case measures the
    // difference.
    uint64_t const before = pelno_ros2::utils::sdkDiscardedPointClouds();
    forward(c.severity, c.text);
    EXPECT_EQ(pelno_ros2::utils::sdkDiscardedPointClouds() - before, c.counted);
  }
  // Counted lines are forwarded like any other.
  EXPECT_EQ(log.count(LOGGER, "point clouds were discarded"), std::size(cases));
}

}  // namespace
