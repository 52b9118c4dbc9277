/*
 * Declares the SDK's numbered error codes and the exception that carries one of them along with a
 * message. Callers compare GetType against these numbers; the fuzz targets require 13 from a
 * refused frame and 14 from refused image bytes.
 */
#pragma once

#include <exception>
#include <string>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

// Codes without a name in the public table are referred to by number; the
// enumerators below exist so call sites stay readable.
enum SensorError : int {
  CONNECTION_FAILED = 0,
  UNSPECIFIED_ERROR = 1,
  ACTION_ILLEGAL_SENSOR_RUNNING = 2,
  ACTION_ILLEGAL_SENSOR_NOT_INITIALISED = 3,
  UNABLE_TO_INITIALISE = 4,
  UNABLE_TO_START = 5,
  UNABLE_TO_STOP = 6,
  UNABLE_TO_CLOSE = 7,
  SENSOR_ALREADY_INITIALIZED = 8,
  ACTION_ILLEGAL_NOT_RUNNING = 9,
  COMMAND_UNKNOWN = 10,
  COMMAND_BUFFER_FULL = 11,
  COMMAND_NOT_SUPPORTED = 12,
  PAYLOAD_INCORRECT = 13,
  IMAGE_DATA_INVALID = 14,
  DATA_ACQUISITION_FAILED = 15,
  SENSOR_MEMORY_FULL = 16,
  ILLEGAL_TEMPERATURE = 17,
  CRITICAL_HARDWARE_ERROR = 18,
  STATUS_ERROR_FLAG_0 = 19,
  STATUS_ERROR_FLAG_1 = 20,
  STATUS_ERROR_FLAG_2 = 21,
  STATUS_ERROR_FLAG_3 = 22,
  STATUS_ERROR_FLAG_4 = 23,
  STATUS_ERROR_FLAG_5 = 24,
  STATUS_ERROR_FLAG_6 = 25,
  STATUS_ERROR_FLAG_7 = 26,
  UNKNOWN_ERROR = 27,
  TCP_ERROR = 28,
  COMMAND_TIMED_OUT = 29,
  NO_DISPATCHER = 30,
  TEXT_CONVERSION_FAILED = 31,
};

// Derives from std::exception, so a handler for std::exception also catches it.
class PELNO_SDK_API Exception : public std::exception {
 public:
  // The extra text may be narrow or wide; both constructors take the code as well.
  Exception(std::string const& extra, SensorError type);
  Exception(std::wstring const& extra, SensorError type);
  ~Exception() override;

  char const* what() const noexcept override;
  SensorError GetType() const;

 private:
  void CreateMessage(std::string extra);

  std::string message;
  SensorError type;
};

}  // namespace pelno::sdk
