#pragma once

#include "pelno/sdk/logging.h"
#include "rclcpp/logger.hpp"

namespace pelno_ros2::utils {

// The callback initializeSdkLogging installs, holding its own copy of logger. Kept
// apart so that tests can hand it texts directly, as the SDK passes them on.
pelno::sdk::LogCallback makeSdkLogForwarder(const rclcpp::Logger& logger);

}  // namespace pelno_ros2::utils
