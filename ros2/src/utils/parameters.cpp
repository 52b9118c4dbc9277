#include "pelno_ros2/parameters.hpp"

#include <regex>
#include <utility>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/utilities.h"
#include "rclcpp/logging.hpp"
#include "sdk_log_forwarder.hpp"
#include "utilities/lenientText.h"

namespace pelno_ros2::utils {

bool validatePort(int port) { return port >= 1 && port <= 65535; }

bool validateIpAddress(const std::string& address) {
  const std::regex pattern(R"(^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)$)",
                           std::regex::ECMAScript);
  return std::regex_match(address, pattern);
}

bool parsePixelFormatString(const std::string& text, pelno::sdk::PixelFormat& format) {
  static const std::pair<const char*, pelno::sdk::PixelFormat> names[] = {
      {"BayerRG8", pelno::sdk::BayerRG8},
      {"BayerRG12", pelno::sdk::BayerRG12},
      {"BayerRG12packed", pelno::sdk::BayerRG12packed},
      {"RGB8", pelno::sdk::RGB8},
      {"RGB12", pelno::sdk::RGB12}};
  for (const auto& [name, value] : names) {
    if (text == name) {
      format = value;
      return true;
    }
  }
  return false;
}

pelno::sdk::LogCallback makeSdkLogForwarder(const rclcpp::Logger& logger) {
  return [logger](pelno::sdk::Severity const& severity, std::wstring const& message) {
    std::string text;
    try {
      // What UTF-8 cannot carry arrives as U+FFFD: the rest of the line is never lost.
      text = pelno::utilities::NarrowLeniently(message);
    } catch (...) {
      // Only an allocation can fail here; never throw into the SDK thread that logs.
      return;
    }
    // "%s" so that percent signs in SDK text are printed, not interpreted.
    switch (severity) {
      case pelno::sdk::ERROR: RCLCPP_ERROR(logger, "%s", text.c_str()); break;
      case pelno::sdk::WARNING: RCLCPP_WARN(logger, "%s", text.c_str()); break;
      case pelno::sdk::INFO: RCLCPP_INFO(logger, "%s", text.c_str()); break;
      case pelno::sdk::DEBUG: RCLCPP_DEBUG(logger, "%s", text.c_str()); break;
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
