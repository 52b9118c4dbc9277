/*
 * Checks ports and IPv4 strings, maps pixel format names to SDK values, and forwards SDK log lines
 * into an rclcpp logger. initializeSdkLogging installs the forwarder from makeSdkLogForwarder. On
 * every SDK message the forwarder first feeds countDiscards, then narrows the text and logs it at
 * the matching ROS level. countDiscards adds to a process-wide atomic total that
 * sdkDiscardedPointClouds reads. A live QuietSdkLogs on the logging thread turns every forwarded
 * line into a debug line. Discards are still counted while it is live.
 */
#include "pelno_ros2/parameters.hpp"

#include <atomic>
#include <cstdint>
#include <regex>
#include <utility>
#include <vector>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/utilities.h"
#include "rclcpp/logging.hpp"
#include "sdk_log_forwarder.hpp"
#include "utilities/lenientText.h"

namespace pelno_ros2::utils {

// Port 0 is rejected along with anything above 65535.
bool validatePort(int port) { return port >= 1 && port <= 65535; }

bool validateIpAddress(const std::string& address) {
  const std::regex pattern(R"(^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)",
                           std::regex::ECMAScript);
  return std::regex_match(address, pattern);
}

namespace {

struct PixelFormatName {
  const char* name;
  pelno::sdk::PixelFormat format;
};
// The table's order is the order pixelFormatNames returns. Names match exactly and
// case-sensitively.
constexpr PixelFormatName PIXEL_FORMAT_NAMES[] = {{"BayerRG8", pelno::sdk::BayerRG8},
                                                  {"BayerRG12", pelno::sdk::BayerRG12},
                                                  {"BayerRG12packed", pelno::sdk::BayerRG12packed},
                                                  {"RGB8", pelno::sdk::RGB8},
                                                  {"RGB12", pelno::sdk::RGB12}};

}  // namespace

bool parsePixelFormatString(const std::string& text, pelno::sdk::PixelFormat& format) {
  for (const auto& [name, value] : PIXEL_FORMAT_NAMES) {
    if (text == name) {
      format = value;
      return true;
    }
  }
  // On no match, format is left as the caller passed it.
  return false;
}

std::vector<std::string> pixelFormatNames() {
  std::vector<std::string> names;
  for (const auto& entry : PIXEL_FORMAT_NAMES) names.emplace_back(entry.name);
  return names;
}

namespace {

std::atomic<uint64_t> discarded_point_clouds{0};
// The depth is per thread: only messages the SDK logs on the same thread as a live QuietSdkLogs
// are quieted. Nested scopes stack.
thread_local int quiet_depth = 0;

// "In the last 10 seconds <N> point clouds were discarded because the callback was busy."
void countDiscards(pelno::sdk::Severity severity, std::wstring const& message) {
  static const std::wstring prefix = L"In the last 10 seconds ";
  static const std::wstring suffix = L" point clouds were discarded because the callback was busy.";
  // The strict size test requires at least one character between prefix and suffix, so an empty
  // count never parses as zero.
  if (severity != pelno::sdk::WARNING || message.size() <= prefix.size() + suffix.size() ||
      message.compare(0, prefix.size(), prefix) != 0 ||
      message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  uint64_t count = 0;
  // With "In the last 10 seconds 42 point clouds ...", the loop reads "42" and adds 42. Any
  // non-digit, including a space or sign, drops the whole message uncounted. The bound stops
  // before count * 10 + 9 could pass UINT64_MAX.
  for (size_t i = prefix.size(); i < message.size() - suffix.size(); ++i) {
    const wchar_t digit = message[i];
    if (digit < L'0' || digit > L'9' || count > (UINT64_MAX - 9) / 10) return;
    count = count * 10 + static_cast<uint64_t>(digit - L'0');
  }
  discarded_point_clouds.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace

// The total runs from process start, with nothing here resetting it.
uint64_t sdkDiscardedPointClouds() { return discarded_point_clouds.load(std::memory_order_relaxed); }

QuietSdkLogs::QuietSdkLogs() { ++quiet_depth; }
QuietSdkLogs::~QuietSdkLogs() { --quiet_depth; }

pelno::sdk::LogCallback makeSdkLogForwarder(const rclcpp::Logger& logger) {
  // The lambda holds its own copy of logger, so it outlives the reference it was made from.
  return [logger](pelno::sdk::Severity const& severity, std::wstring const& message) {
    countDiscards(severity, message);
    std::string text;
    try {
      // What UTF-8 cannot carry arrives as U+FFFD: the rest of the line is never lost.
      text = pelno::utilities::NarrowLeniently(message);
    } catch (...) {
      // Only an allocation can fail here; never throw into the SDK thread that logs.
      return;
    }
    // "%s" so that percent signs in SDK text are printed, not interpreted.
    if (quiet_depth > 0) {
      RCLCPP_DEBUG(logger, "%s", text.c_str());
      return;
    }
    switch (severity) {
      case pelno::sdk::ERROR: RCLCPP_ERROR(logger, "%s", text.c_str()); break;
      case pelno::sdk::WARNING: RCLCPP_WARN(logger, "%s", text.c_str()); break;
      case pelno::sdk::INFO: RCLCPP_INFO(logger, "%s", text.c_str()); break;
      case pelno::sdk::DEBUG: RCLCPP_DEBUG(logger, "%s", text.c_str()); break;
      // Severities outside these four are not logged at all.
      default: break;
    }
  };
}

void initializeSdkLogging(const rclcpp::Logger& logger) {
  RCLCPP_INFO(logger, "Initializing logging ...");
  pelno::sdk::SetLogCallBack(makeSdkLogForwarder(logger));
  RCLCPP_INFO(logger, "Initialized SDK logging to forward SDK messages to ROS2");
}

}  // namespace pelno_ros2::utils
