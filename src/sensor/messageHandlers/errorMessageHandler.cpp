/*
 * Translates the sensor's error message IDs into Exceptions carrying a SensorError code and passes
 * them to the error callback, if one is set. Several IDs from different channels share a code, and
 * Handle returns false only for IDs it does not map; a mapped error with no callback set is still
 * taken and dropped.
 */
#include "sensor/messageHandlers/errorMessageHandler.h"

#include <string>

#include "communication/messages.h"

namespace pelno::sensor {

namespace msg = pelno::communication::messages;
using pelno::sdk::Exception;
using pelno::sdk::SensorError;

void ErrorMessageHandler::SetErrorCallback(ErrorCallback callback) { errorCallback = std::move(callback); }

void ErrorMessageHandler::NotifyError(Exception const& error) {
  if (errorCallback) errorCallback(error);
}

bool ErrorMessageHandler::Handle(pelno::communication::QuorvantaMessage& message) {
  uint32_t const id = message.GetMessageID();
  // Each case either sets code and breaks to the shared notify below, or notifies and returns on
  // its own.
  SensorError code;
  switch (id) {
    case msg::DATA_ERROR_COMMAND_UNKNOWN:
    case msg::CONTROL_ERROR_COMMAND_UNKNOWN:
    case msg::STATUS_ERROR_COMMAND_UNKNOWN: code = SensorError::COMMAND_UNKNOWN; break;
    case msg::SYSTEM_ERROR_COMMAND_BUFFER_FULL:
    case msg::CONTROL_ERROR_COMMAND_BUFFER_FULL: code = SensorError::COMMAND_BUFFER_FULL; break;
    case msg::SYSTEM_ERROR_COMMAND_NOT_SUPPORTED:
    case msg::CONTROL_ERROR_COMMAND_NOT_SUPPORTED: code = SensorError::COMMAND_NOT_SUPPORTED; break;
    case msg::SYSTEM_ERROR_PAYLOAD_INCORRECT: code = SensorError::PAYLOAD_INCORRECT; break;
    case msg::SYSTEM_ERROR_UNSPECIFIED:
      // The only case with a text: it names the message ID, and its code is UNKNOWN_ERROR.
      NotifyError(Exception("The sensor reported an unspecified error: " + std::to_string(id),
                            SensorError::UNKNOWN_ERROR));
      return true;
    case msg::CONTROL_ERROR_DATA_ACQUISITION_FAILED: code = SensorError::DATA_ACQUISITION_FAILED; break;
    case msg::CONTROL_ERROR_MEMORY_FULL: code = SensorError::SENSOR_MEMORY_FULL; break;
    case msg::CONTROL_ERROR_ILLEGAL_TEMPERATURE: code = SensorError::ILLEGAL_TEMPERATURE; break;
    case msg::STATUS_ERROR_CRITICAL_HARDWARE: code = SensorError::CRITICAL_HARDWARE_ERROR; break;
    default: return false;
  }
  // The other codes go out with an empty message; what the error means is carried by the code
  // alone.
  NotifyError(Exception(std::string(), code));
  return true;
}

}  // namespace pelno::sensor
