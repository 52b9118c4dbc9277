#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "device_supervisor.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/service.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno_ros2 {

struct TriggerTexts {
  const char* done;      // the answer when the device did it, "Sensor started"
  const char* already;   // the answer when there was nothing to do, "Sensor already running"
  const char* log_line;  // INFO when the device did it, "Sensor started via service"; "" for none
};

// Answers a start, stop or reboot request later, from the device supervisor's
// thread, through the service it came on (kept alive meanwhile). A failure's
// message is the supervisor's ("Failed to start sensor: <what>", "Sensor not
// initialized").
inline DeviceSupervisor::Reply triggerReply(const rclcpp::Logger& logger,
                                            rclcpp::Service<std_srvs::srv::Trigger>::SharedPtr service,
                                            std::shared_ptr<rmw_request_id_t> header, TriggerTexts texts) {
  return [logger, service = std::move(service), header = std::move(header), texts](bool success,
                                                                                   const std::string& message) {
    std_srvs::srv::Trigger::Response response;
    response.success = success;
    if (!success) {
      response.message = message;
    } else if (message.empty()) {
      response.message = texts.done;
      if (*texts.log_line) RCLCPP_INFO(logger, "%s", texts.log_line);
    } else {
      response.message = texts.already;
    }
    try {
      service->send_response(*header, response);
    } catch (const std::exception& e) {
      RCLCPP_WARN(logger, "Could not answer a service request: %s", e.what());
    }
  };
}

}  // namespace pelno_ros2
