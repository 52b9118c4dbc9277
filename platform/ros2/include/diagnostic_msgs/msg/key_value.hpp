/*
 * Message holding one key and one value as text, the detail entries of a DiagnosticStatus.
 */
#pragma once

#include <string>

#include "ros2_standin/detail/message.hpp"

namespace diagnostic_msgs::msg {

struct KeyValue {
  ROS2_STANDIN_MESSAGE(KeyValue)
  bool operator==(const KeyValue& other) const { return key == other.key && value == other.value; }

  std::string key;
  std::string value;
};

}  // namespace diagnostic_msgs::msg
