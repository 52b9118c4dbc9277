/*
 * Message carrying a header and a list of DiagnosticStatus entries, equal only when the header and
 * every status match in order.
 */
#pragma once

#include <vector>

#include "diagnostic_msgs/msg/diagnostic_status.hpp"
#include "std_msgs/msg/header.hpp"

namespace diagnostic_msgs::msg {

struct DiagnosticArray {
  ROS2_STANDIN_MESSAGE(DiagnosticArray)
  bool operator==(const DiagnosticArray& other) const { return header == other.header && status == other.status; }

  std_msgs::msg::Header header;
  std::vector<DiagnosticStatus> status;
};

}  // namespace diagnostic_msgs::msg
