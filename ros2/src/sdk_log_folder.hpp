#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "pelno/sdk/logging.h"
#include "rclcpp/logger.hpp"

namespace pelno_ros2 {

// The node programs write the SDK's full log into the ROS log directory
// (<log dir>/pelno_sdk/<program>_<pid>) instead of its console copy: every SDK line
// of INFO or above reaches the user once, through the node's ROS logger. Before any
// other SDK call. Components leave it to their container: it is process-wide.
inline void keepSdkLogInRosLogDirectory(const std::string& program) {
  std::error_code error;
  std::filesystem::path folder;
  try {
    folder = std::filesystem::path(rclcpp::get_logging_directory().string()) / "pelno_sdk" /
             (program + "_" + std::to_string(::getpid()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "No ROS log directory (%s); the SDK logs to the console\n", e.what());
    return;
  }
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "Cannot create %s (%s); the SDK logs to the console\n", folder.c_str(),
                 error.message().c_str());
    return;
  }
  pelno::sdk::SetLogOutputFolder(folder.wstring());
}

}  // namespace pelno_ros2
