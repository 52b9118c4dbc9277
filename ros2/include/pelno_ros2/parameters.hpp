#pragma once

#include <string>

#include "pelno/sdk/image.h"
#include "pelno_ros2/export.hpp"
#include "rclcpp/logger.hpp"

namespace pelno_ros2::utils {

// 1 to 65535.
PELNO_ROS2_UTILS_API bool validatePort(int port);

// Dotted IPv4: four numbers 0 to 255 of one to three digits each, nothing around them.
PELNO_ROS2_UTILS_API bool validateIpAddress(const std::string& address);

// "BayerRG8", "BayerRG12", "BayerRG12packed", "RGB8", "RGB12", case-sensitive. On any
// other text returns false and leaves format unchanged.
PELNO_ROS2_UTILS_API bool parsePixelFormatString(const std::string& text, pelno::sdk::PixelFormat& format);

// Forwards every SDK log line that passes the SDK's minimal severity to logger (a copy
// is kept) at the matching level, UTF-8 encoded: surrogate pairs are joined, and a
// character UTF-8 cannot carry (a lone surrogate, a value past U+10FFFF) is written
// as U+FFFD, never losing the line. Replaces any SDK log callback installed before,
// process-wide.
PELNO_ROS2_UTILS_API void initializeSdkLogging(const rclcpp::Logger& logger);

}  // namespace pelno_ros2::utils
