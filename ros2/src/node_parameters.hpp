#pragma once

#include <string>

#include "rclcpp/parameter.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace pelno_ros2 {

// Parameters stay declared across cleanup and a failed configure; a repeated
// configure reads what they hold instead of declaring them again.
template <typename ValueT>
rclcpp::Parameter declareOrRead(rclcpp_lifecycle::LifecycleNode& node, const std::string& name,
                                const ValueT& default_value) {
  if (!node.has_parameter(name)) node.declare_parameter(name, default_value);
  return node.get_parameter(name);
}

}  // namespace pelno_ros2
