/*
 * Defines a message header holding a time stamp and a frame id string; equality compares both.
 */
#pragma once

#include <string>

#include "builtin_interfaces/msg/time.hpp"

namespace std_msgs::msg {

struct Header {
  ROS2_STANDIN_MESSAGE(Header)
  bool operator==(const Header& other) const { return stamp == other.stamp && frame_id == other.frame_id; }

  builtin_interfaces::msg::Time stamp;
  std::string frame_id;
};

}  // namespace std_msgs::msg
