#pragma once

#include <string>
#include <vector>

#include "rclcpp/parameter.hpp"

namespace ros2_standin::detail {

inline constexpr char kParameterEventsTopic[] = "/parameter_events";

// What a node publishes on "/parameter_events" when its parameters change.
struct ParameterEvent {
  std::string node;  // fully qualified node name
  std::vector<rclcpp::Parameter> new_parameters;
  std::vector<rclcpp::Parameter> changed_parameters;
  std::vector<rclcpp::Parameter> deleted_parameters;
};

}  // namespace ros2_standin::detail
