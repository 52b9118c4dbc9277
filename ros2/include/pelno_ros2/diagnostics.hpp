#pragma once

#include <optional>
#include <string>

#include "diagnostic_msgs/msg/diagnostic_status.hpp"
#include "pelno/sdk/alert.h"
#include "pelno/sdk/exception.h"
#include "pelno_ros2/export.hpp"

namespace pelno_ros2::utils {

// Each status names the device (name, usually its IP address) as hardware_id and as the
// prefix of its name.

// ERROR, "<name>: SDK Exception", the exception's what() text.
PELNO_ROS2_UTILS_API diagnostic_msgs::msg::DiagnosticStatus exceptionToDiagnostic(
    const pelno::sdk::Exception& exception, const std::string& name);

// "<name>: Sensor Alert": WARN when raised or without state, OK when cleared.
PELNO_ROS2_UTILS_API diagnostic_msgs::msg::DiagnosticStatus alertToDiagnostic(pelno::sdk::Alert alert,
                                                                              std::optional<bool> state,
                                                                              const std::string& name);

// ERROR, "<name>: Sensor Error", with the error code.
PELNO_ROS2_UTILS_API diagnostic_msgs::msg::DiagnosticStatus sensorErrorToDiagnostic(pelno::sdk::SensorError error,
                                                                                    const std::string& name);

}  // namespace pelno_ros2::utils
