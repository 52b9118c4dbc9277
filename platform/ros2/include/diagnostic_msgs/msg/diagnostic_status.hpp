/*
 * Message describing one component's diagnostic state: a level, a name, a message, a hardware id
 * and key-value details, all compared for equality.
 */
#pragma once

#include <string>
#include <vector>

#include "diagnostic_msgs/msg/key_value.hpp"

namespace diagnostic_msgs::msg {

struct DiagnosticStatus {
  ROS2_STANDIN_MESSAGE(DiagnosticStatus)
  bool operator==(const DiagnosticStatus& other) const {
    return level == other.level && name == other.name && message == other.message &&
           hardware_id == other.hardware_id && values == other.values;
  }

  // The values level takes, from OK up to STALE.
  static constexpr unsigned char OK = 0u;
  static constexpr unsigned char WARN = 1u;
  static constexpr unsigned char ERROR = 2u;
  static constexpr unsigned char STALE = 3u;

  unsigned char level{0};
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<KeyValue> values;
};

}  // namespace diagnostic_msgs::msg
