#include "pelno_ros2/parameters.hpp"

#include <cstdint>
#include <regex>
#include <utility>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/utilities.h"
#include "rclcpp/logging.hpp"
#include "sdk_log_forwarder.hpp"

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

namespace {

constexpr uint32_t HIGH_SURROGATE_FIRST = 0xD800;
constexpr uint32_t LOW_SURROGATE_FIRST = 0xDC00;
constexpr uint32_t LOW_SURROGATE_LAST = 0xDFFF;
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;
constexpr wchar_t REPLACEMENT_CHARACTER = L'\uFFFD';

bool isHighSurrogate(uint32_t c) { return c >= HIGH_SURROGATE_FIRST && c < LOW_SURROGATE_FIRST; }
bool isLowSurrogate(uint32_t c) { return c >= LOW_SURROGATE_FIRST && c <= LOW_SURROGATE_LAST; }

// UTF-8 of an SDK message. Texts that came from UTF-16 sources may hold surrogate
// pairs: those are joined; anything else UTF-8 cannot carry (a lone surrogate, a
// value past U+10FFFF) becomes U+FFFD, so that the rest of the line still arrives.
std::string toLogText(std::wstring const& message) {
  using pelno::utilities::ConvertWideToOrdinary;
  try {
    return ConvertWideToOrdinary(message, pelno::utilities::WIDE_UTF32, pelno::utilities::ORDINARY_UTF8);
  } catch (pelno::sdk::Exception const&) {
    // Rare: repaired below and converted again.
  }
  std::wstring repaired;
  repaired.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    auto const c = static_cast<uint32_t>(message[i]);
    if (isHighSurrogate(c) && i + 1 < message.size() && isLowSurrogate(static_cast<uint32_t>(message[i + 1]))) {
      auto const low = static_cast<uint32_t>(message[++i]);
      repaired.push_back(
          static_cast<wchar_t>(0x10000 + ((c - HIGH_SURROGATE_FIRST) << 10) + (low - LOW_SURROGATE_FIRST)));
    } else if (c > MAX_CODE_POINT || isHighSurrogate(c) || isLowSurrogate(c)) {
      repaired.push_back(REPLACEMENT_CHARACTER);
    } else {
      repaired.push_back(message[i]);
    }
  }
  return ConvertWideToOrdinary(repaired, pelno::utilities::WIDE_UTF32, pelno::utilities::ORDINARY_UTF8);
}

}  // namespace

pelno::sdk::LogCallback makeSdkLogForwarder(const rclcpp::Logger& logger) {
  return [logger](pelno::sdk::Severity const& severity, std::wstring const& message) {
    std::string text;
    try {
      text = toLogText(message);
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
