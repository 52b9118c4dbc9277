/*
 * Builds the text of SDK exceptions from a fixed sentence chosen by the SensorError value plus
 * optional caller text, and maps SensorError and SensorState values to wide names for logging. The
 * message is assembled once, in the constructor, and what() hands out a pointer into it. Both
 * constructors converge on CreateMessage, the wide one after converting its text to an ordinary
 * string.
 */
#include "pelno/sdk/exception.h"

#include "pelno/sdk/utilities.h"

namespace pelno::sdk {

namespace {

// Returned for every error value that FixedText does not list, so the message never lacks a
// sentence.
char const* const UNSPECIFIED = "Unspecified error.";

char const* FixedText(SensorError type) {
  // The switch goes by the numeric value, so a value with no case here, including one outside the
  // enum, falls to the default text.
  switch (static_cast<unsigned int>(type)) {
    case 0: return "Failed to connect to the sensor on the provided IP and port.";
    case 2: return "The requested action is not allowed while the sensor is running.";
    case 3: return "The requested action is not allowed while the sensor is not initialised.";
    case 4: return "Failed to initialise the sensor. Please check the sensor's configuration and try again.";
    case 5: return "Failed to start the sensor. Please check the sensor's configuration and try again.";
    case 6: return "Failed to stop the sensor. Please check the sensor's configuration and try again.";
    case 7: return "Failed to close the sensor. Please check the sensor's configuration and try again.";
    case 8: return "The sensor is already initialised.";
    case 9:
      return "The requested action is not allowed while the sensor is not running. Please Start the sensor first.";
    case 10: return "The previous command is not known to this sensor.";
    case 11: return "The command buffer of the sensor is full. The previous command ";
    case 12: return "The previous command is not supported by this sensor.";
    case 13: return "The payload of the previous command is incorrect.";
    case 15: return "Something went wrong in the sensor when trying to acquire new data.";
    case 16: return "The internal memory of the sensor is full and the command cannot be executed.";
    case 17: return "One of the temperature sensors provided an illegal temperature value.";
    case 18:
      return "A critical hardware error occurred in the sensor. Part of the sensor might be unresponsive or might be "
             "shut down to protect it. Unpower the sensor and reboot it.";
    case 27: return "An error occurred that is not specifically handled by this SDK.";
    default: return UNSPECIFIED;
  }
}

}  // namespace

Exception::Exception(std::string const& extra, SensorError errorType) : type(errorType) { CreateMessage(extra); }

// The wide text is converted first, so a single ordinary message string serves both constructors.
Exception::Exception(std::wstring const& extra, SensorError errorType) : type(errorType) {
  CreateMessage(pelno::utilities::ConvertWideToOrdinary(extra, {}, {}));
}

Exception::~Exception() = default;

// For CONNECT-style value 0 with extra "timeout" the result is "Exception: Failed to connect ...
// port. Extra information: timeout"; with empty extra the second part is left out.
void Exception::CreateMessage(std::string extra) {
  message = "Exception: ";
  message += FixedText(type);
  if (!extra.empty()) {
    message += " Extra information: ";
    message += extra;
  }
}

// The pointer stays valid only while this exception object lives; message is not changed after
// construction, so repeated calls give the same text.
char const* Exception::what() const noexcept { return message.c_str(); }

SensorError Exception::GetType() const { return type; }

}  // namespace pelno::sdk

namespace pelno::utilities {

// Only the values listed get their own name; any other value yields "Unknown error".
std::wstring ToString(pelno::sdk::SensorError const& error) {
  switch (static_cast<unsigned int>(error)) {
    case 2: return L"ACTION_ILLEGAL_SENSOR_RUNNING";
    case 3: return L"ACTION_ILLEGAL_SENSOR_NOT_INITIALISED";
    case 4: return L"UNABLE_TO_INITIALISE";
    case 5: return L"UNABLE_TO_START";
    case 6: return L"UNABLE_TO_STOP";
    case 7: return L"UNABLE_TO_CLOSE";
    case 8: return L"SENSOR_ALREADY_INITIALIZED";
    case 9: return L"ACTION_ILLEGAL_NOT_RUNNING";
    case 27: return L"UNKNOWN_ERROR";
    default: return L"Unknown error";
  }
}

// Values above 4 are reported as "Invalid" rather than rejected.
std::wstring ToString(pelno::sdk::SensorState const& state) {
  switch (static_cast<unsigned int>(state)) {
    case 0: return L"Unknown";
    case 1: return L"UnInitialized";
    case 2: return L"Idle";
    case 3: return L"Running";
    case 4: return L"Error";
    default: return L"Invalid";
  }
}

}  // namespace pelno::utilities
