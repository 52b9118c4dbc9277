#pragma once

#include <exception>
#include <string>

#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno_ros2 {

struct TriggerTexts {
  const char* missing;  // the answer without a device, "Sensor not initialized"
  const char* verb;     // "start": "Failed to start: <what>"
  const char* device;   // "sensor": ERROR "Failed to start sensor: <what>"
  const char* done;     // the answer when the call returns
};

// Answers a start, stop or reboot request: call() works the device and logs its
// success, or returns false when there was nothing to do, with the answer's
// message set (still a success); without a device nothing is logged. A failure
// names the device: "Failed to start sensor: <what>".
template <typename Call>
void answerTrigger(const rclcpp::Logger& logger, bool device_present, const TriggerTexts& texts,
                   std_srvs::srv::Trigger::Response& response, Call&& call) {
  if (!device_present) {
    response.success = false;
    response.message = texts.missing;
    return;
  }
  try {
    const bool done = call();
    response.success = true;
    if (done) response.message = texts.done;
  } catch (const std::exception& e) {
    response.success = false;
    response.message = std::string("Failed to ") + texts.verb + " " + texts.device + ": " + e.what();
    RCLCPP_ERROR(logger, "Failed to %s %s: %s", texts.verb, texts.device, e.what());
  }
}

}  // namespace pelno_ros2
