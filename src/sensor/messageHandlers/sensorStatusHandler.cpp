/*
 * Maps sensor status messages to callbacks by message ID alone, without reading the payload.
 * Handle tries the state IDs first and then the state-change error IDs, and returns true only when
 * one of them matched. A matched state goes to the state callback, and a matched error goes to the
 * error callback, or to a log line when no error callback is set. Both callbacks are plain members
 * read on every message.
 */
#include "sensor/messageHandlers/sensorStatusHandler.h"

#include "communication/messages.h"
#include "utilities/logging.h"

namespace pelno::sensor {

namespace msg = pelno::communication::messages;
using pelno::sdk::SensorError;
using pelno::sdk::SensorState;

void SensorStatusHandler::SetSensorStateChangeCallback(StateCallback callback) {
  stateCallback = std::move(callback);
}

void SensorStatusHandler::SetSensorStateChangeErrorCallback(ErrorCallback callback) {
  errorCallback = std::move(callback);
}

bool SensorStatusHandler::Handle(pelno::communication::QuorvantaMessage& message) {
  // Short-circuit: the error switch is consulted only when the state switch returned false, and an
  // ID in neither switch makes Handle return false.
  return _HandleStateChanges(message) || _HandleStateChangeErrors(message);
}

void SensorStatusHandler::NotifyStateChange(SensorState const& state) {
  // A state change with no callback set is dropped silently, unlike an error, which at least
  // reaches the log.
  if (stateCallback) stateCallback(state);
}

void SensorStatusHandler::NotifyError(SensorError const& error) {
  if (errorCallback) {
    errorCallback(error);
    return;
  }
  // Only reached without a callback; the log line does not name which SensorError came in.
  PELNO_LOG(pelno::sdk::ERROR,
            L"Received status error. Either the system could not change state or the action requested is illegal "
            L"in the current state.");
}

bool SensorStatusHandler::_HandleStateChanges(pelno::communication::QuorvantaMessage const& message) {
  switch (message.GetMessageID()) {
    case msg::STATE_IDLE: NotifyStateChange(SensorState::Idle); return true;
    case msg::STATE_UNINITIALIZED: NotifyStateChange(SensorState::UnInitialized); return true;
    case msg::STATE_RUNNING: NotifyStateChange(SensorState::Running); return true;
    // Reports the same Idle value as STATE_IDLE, so a callback cannot tell a stop from any other
    // idle report.
    case msg::STATE_IDLE_AFTER_STOP: NotifyStateChange(SensorState::Idle); return true;
    default: return false;
  }
}

bool SensorStatusHandler::_HandleStateChangeErrors(pelno::communication::QuorvantaMessage const& message) {
  switch (message.GetMessageID()) {
    case msg::SYSTEM_ERROR_ILLEGAL_SENSOR_RUNNING: NotifyError(SensorError::ACTION_ILLEGAL_SENSOR_RUNNING); return true;
    case msg::SYSTEM_ERROR_ILLEGAL_NOT_INITIALISED:
      NotifyError(SensorError::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED);
      return true;
    case msg::SYSTEM_ERROR_UNABLE_TO_INITIALISE: NotifyError(SensorError::UNABLE_TO_INITIALISE); return true;
    case msg::SYSTEM_ERROR_UNABLE_TO_CLOSE: NotifyError(SensorError::UNABLE_TO_CLOSE); return true;
    case msg::SYSTEM_ERROR_ALREADY_INITIALIZED: NotifyError(SensorError::SENSOR_ALREADY_INITIALIZED); return true;
    case msg::SYSTEM_ERROR_ILLEGAL_NOT_RUNNING: NotifyError(SensorError::ACTION_ILLEGAL_NOT_RUNNING); return true;
    case msg::CONTROL_ERROR_UNABLE_TO_START: NotifyError(SensorError::UNABLE_TO_START); return true;
    case msg::CONTROL_ERROR_UNABLE_TO_STOP: NotifyError(SensorError::UNABLE_TO_STOP); return true;
    // Yields the same code as SYSTEM_ERROR_ILLEGAL_SENSOR_RUNNING, so the callback cannot tell the
    // two sources apart.
    case msg::CONTROL_ERROR_ILLEGAL_SENSOR_RUNNING:
      NotifyError(SensorError::ACTION_ILLEGAL_SENSOR_RUNNING);
      return true;
    default: return false;
  }
}

}  // namespace pelno::sensor
