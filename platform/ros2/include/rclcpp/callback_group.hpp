#pragma once

#include "rclcpp/macros.hpp"

namespace rclcpp {

enum class CallbackGroupType { MutuallyExclusive, Reentrant };

// Kept for the signatures that take a group; a node's callbacks never run concurrently
// in this in-process platform.
class CallbackGroup {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(CallbackGroup)

  explicit CallbackGroup(CallbackGroupType group_type, bool automatically_add_to_executor_with_node = true)
      : type_(group_type), automatically_add_to_executor_with_node_(automatically_add_to_executor_with_node) {}

  CallbackGroupType type() const { return type_; }
  bool automatically_add_to_executor_with_node() const { return automatically_add_to_executor_with_node_; }

 private:
  CallbackGroupType type_;
  bool automatically_add_to_executor_with_node_;
};

}  // namespace rclcpp
