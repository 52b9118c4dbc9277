#pragma once

#include <cstddef>
#include <cstdint>

// Every message ID the SDK sends or reads, and the layout of the few payloads it
// interprets. Handlers and the sensor object refer to these names only.
namespace pelno::communication::messages {

// The two commands that change the operating state; the ID is the command.
enum SensorStatusCommand : uint32_t {
  START = 0x4000,
  STOP = 0x4001,
};

// Outgoing commands besides START and STOP.
constexpr uint32_t POWER_OFF = 0x2008;
constexpr uint32_t REBOOT = 0x2009;
constexpr uint32_t STATUS_REQUEST = 0x6000;

// Every command carries exactly one payload byte of this value.
constexpr size_t COMMAND_PAYLOAD_SIZE = 1;
constexpr uint8_t COMMAND_PAYLOAD_BYTE = 0x00;

// Data.
constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr uint32_t DROPPED_DATA_FIRST = 0x1001;
constexpr uint32_t DROPPED_DATA_LAST = 0x1008;
constexpr uint32_t DROPPED_EXTRA_DATA_FIRST = 0x1068;
constexpr uint32_t DROPPED_EXTRA_DATA_LAST = 0x106B;

// State messages.
constexpr uint32_t STATE_IDLE = 0x3000;
constexpr uint32_t STATE_UNINITIALIZED = 0x3001;
constexpr uint32_t STATE_RUNNING = 0x5001;
constexpr uint32_t STATE_IDLE_AFTER_STOP = 0x5002;

// State-change errors: the sensor refused or failed a state change.
constexpr uint32_t SYSTEM_ERROR_ILLEGAL_SENSOR_RUNNING = 0x2803;
constexpr uint32_t SYSTEM_ERROR_ILLEGAL_NOT_INITIALISED = 0x2804;
constexpr uint32_t SYSTEM_ERROR_UNABLE_TO_INITIALISE = 0x2805;
constexpr uint32_t SYSTEM_ERROR_UNABLE_TO_CLOSE = 0x2806;
constexpr uint32_t SYSTEM_ERROR_ALREADY_INITIALIZED = 0x2807;
constexpr uint32_t SYSTEM_ERROR_ILLEGAL_NOT_RUNNING = 0x280B;
constexpr uint32_t CONTROL_ERROR_UNABLE_TO_START = 0x4803;
constexpr uint32_t CONTROL_ERROR_UNABLE_TO_STOP = 0x4804;
constexpr uint32_t CONTROL_ERROR_ILLEGAL_SENSOR_RUNNING = 0x4806;

// Sensor errors, reported to the client's error callback.
constexpr uint32_t DATA_ERROR_COMMAND_UNKNOWN = 0x1800;
constexpr uint32_t SYSTEM_ERROR_COMMAND_BUFFER_FULL = 0x2801;
constexpr uint32_t SYSTEM_ERROR_COMMAND_NOT_SUPPORTED = 0x2802;
constexpr uint32_t SYSTEM_ERROR_PAYLOAD_INCORRECT = 0x2808;
constexpr uint32_t SYSTEM_ERROR_UNSPECIFIED = 0x2809;
constexpr uint32_t CONTROL_ERROR_COMMAND_UNKNOWN = 0x4800;
constexpr uint32_t CONTROL_ERROR_COMMAND_BUFFER_FULL = 0x4801;
constexpr uint32_t CONTROL_ERROR_COMMAND_NOT_SUPPORTED = 0x4802;
constexpr uint32_t CONTROL_ERROR_DATA_ACQUISITION_FAILED = 0x4805;
constexpr uint32_t CONTROL_ERROR_MEMORY_FULL = 0x4809;
constexpr uint32_t CONTROL_ERROR_ILLEGAL_TEMPERATURE = 0x480B;
constexpr uint32_t STATUS_ERROR_COMMAND_UNKNOWN = 0x6800;
constexpr uint32_t STATUS_ERROR_CRITICAL_HARDWARE = 0x6801;

// Alerts. The ones with a state carry it in payload byte ALERT_STATE_OFFSET.
constexpr uint32_t ALERT_SYSTEM_SHUTDOWN = 0x3006;
constexpr uint32_t ALERT_TEMPERATURE = 0x5008;
constexpr uint32_t ALERT_POWER = 0x500C;
constexpr uint32_t ALERT_VOLTAGE = 0x500D;
constexpr uint32_t ALERT_HUMIDITY = 0x500E;
constexpr uint32_t ALERT_EYE_SAFETY = 0x500F;
constexpr size_t ALERT_STATE_OFFSET = 1;

// Status response to STATUS_REQUEST.
constexpr uint32_t STATUS_RESPONSE = 0x7000;
constexpr size_t STATUS_RESPONSE_MIN_SIZE = 7;
constexpr size_t STATUS_FLAGS_OFFSET = 1;   // H
constexpr size_t STATUS_SERIAL_OFFSET = 2;  // 4 bytes, big-endian
constexpr size_t STATUS_FAULTS_OFFSET = 6;  // F

constexpr uint8_t STATUS_FLAG_IDLE = 0x01;
constexpr uint8_t STATUS_FLAG_RUNNING = 0x02;
constexpr uint8_t STATUS_FLAG_ERROR_4 = 0x10;
constexpr uint8_t STATUS_FLAG_ERROR_6 = 0x40;
constexpr uint8_t STATUS_FLAG_ERROR_7 = 0x80;
constexpr uint8_t STATUS_FLAGS_ERROR_MASK = STATUS_FLAG_ERROR_4 | STATUS_FLAG_ERROR_6 | STATUS_FLAG_ERROR_7;

// Fault bits 0 to 3 put the sensor in its error state; bit 4 is reported only.
constexpr uint8_t STATUS_FAULTS_ERROR_MASK = 0x0F;
constexpr uint8_t STATUS_FAULT_REPORT_ONLY = 0x10;

}  // namespace pelno::communication::messages
