#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The names parsePixelFormatString takes, in the order of the formats' values.
PELNO_ROS2_UTILS_API std::vector<std::string> pixelFormatNames();

// Forwards every SDK log line that passes the SDK's minimal severity to logger (a copy
// is kept) at the matching level, UTF-8 encoded: surrogate pairs are joined, and a
// character UTF-8 cannot carry (a lone surrogate, a value past U+10FFFF) is written
// as U+FFFD, never losing the line. Replaces any SDK log callback installed before,
// process-wide.
PELNO_ROS2_UTILS_API void initializeSdkLogging(const rclcpp::Logger& logger);

// Point clouds the SDK reported as discarded (its data handler's "... point clouds were
// discarded because the callback was busy." line, which comes at most every 10 s),
// counted by the forwarder that initializeSdkLogging installs, in this process, since
// it was first installed. Nodes in one process share the count.
PELNO_ROS2_UTILS_API uint64_t sdkDiscardedPointClouds();

// While one lives, the SDK lines that its thread logs reach ROS 2 at DEBUG: a node
// that tries again and again to reach a device would otherwise repeat the SDK's lines
// on the same failure at every attempt, which it reports itself.
class PELNO_ROS2_UTILS_API QuietSdkLogs {
 public:
  QuietSdkLogs();
  ~QuietSdkLogs();
  QuietSdkLogs(const QuietSdkLogs&) = delete;
  QuietSdkLogs& operator=(const QuietSdkLogs&) = delete;
};

}  // namespace pelno_ros2::utils
