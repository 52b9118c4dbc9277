/*
 * Builds diagnostic_msgs statuses from SDK exceptions, sensor alerts and sensor errors. Each
 * public function goes through makeStatus, which sets the level, a name made of the given name
 * plus a kind suffix, the message, and the bare name as hardware_id. addValue then appends
 * key/value entries. For example, name "front" with a sensor error gives the status name "front:
 * Sensor Error", hardware_id "front" and one "error_code" entry.
 */
#include "pelno_ros2/diagnostics.hpp"

#include <utility>

#include "diagnostic_msgs/msg/key_value.hpp"

namespace pelno_ros2::utils {

namespace {

using diagnostic_msgs::msg::DiagnosticStatus;

DiagnosticStatus makeStatus(uint8_t level, const std::string& name, const char* suffix, std::string message) {
  DiagnosticStatus status;
  status.level = level;
  status.name = name + suffix;
  status.message = std::move(message);
  // hardware_id keeps the name without the suffix, so statuses of every kind from one sensor share
  // it.
  status.hardware_id = name;
  return status;
}

void addValue(DiagnosticStatus& status, const char* key, std::string value) {
  diagnostic_msgs::msg::KeyValue entry;
  entry.key = key;
  entry.value = std::move(value);
  status.values.push_back(std::move(entry));
}

}  // namespace

DiagnosticStatus exceptionToDiagnostic(const pelno::sdk::Exception& exception, const std::string& name) {
  auto status = makeStatus(DiagnosticStatus::ERROR, name, ": SDK Exception", exception.what());
  addValue(status, "exception_type", "SDK Exception");
  return status;
}

DiagnosticStatus alertToDiagnostic(pelno::sdk::Alert alert, std::optional<bool> state, const std::string& name) {
  // Only a cleared alert is OK; an event without a state counts as raised.
  const char* message = !state ? "Sensor alert event" : *state ? "Sensor alert raised" : "Sensor alert cleared";
  auto status =
      makeStatus(state.value_or(true) ? DiagnosticStatus::WARN : DiagnosticStatus::OK, name, ": Sensor Alert", message);
  // The alert is reported as its integer enum value, not as a text.
  addValue(status, "alert_code", std::to_string(static_cast<int>(alert)));
  // An event with no state carries only alert_code, so a reader can tell it apart from an explicit
  // raise or clear.
  if (state) addValue(status, "alert_state", *state ? "raised" : "cleared");
  return status;
}

DiagnosticStatus sensorErrorToDiagnostic(pelno::sdk::SensorError error, const std::string& name) {
  auto status = makeStatus(DiagnosticStatus::ERROR, name, ": Sensor Error", "Sensor reported error");
  addValue(status, "error_code", std::to_string(static_cast<int>(error)));
  return status;
}

}  // namespace pelno_ros2::utils
