#pragma once

#include <cstdint>
#include <string>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

enum SensorType : int {
  SENSOR_TYPE_RN_K7 = 0,
  SENSOR_TYPE_PD3 = 1,
  SENSOR_TYPE_UNKNOWN = 2,
};

// The sensor's 32-bit serial number with the fields encoded in it.
class PELNO_SDK_API SerialNumber {
 public:
  // What a sensor reports before its first status response: a PD3 with UID 0.
  SerialNumber() = default;
  // Four bytes, most significant first, as the sensor sends them.
  explicit SerialNumber(uint8_t const* bytes);
  explicit SerialNumber(unsigned int const& value);
  SerialNumber(SerialNumber const&) = default;
  SerialNumber& operator=(SerialNumber const&) = default;
  virtual ~SerialNumber();

  SensorType GetSensorType() const { return sensorType; }
  uint32_t GetUID() const { return uid; }
  int GetVariation() const { return variation; }
  int GetVersion() const { return version; }
  bool GetOrientation() const { return orientation; }
  uint32_t GetRawValue() const { return rawValue; }

  // Model, variant (RN K7 only), " - " and the UID, e.g. "RN K7 JQ - 5".
  std::string ToString() const;
  std::wstring ToWString() const;

 private:
  void _DeserializeSerialNumber(uint32_t value);
  void _ExtractSensorType(uint32_t value);
  void _ExtractUID(uint32_t value);
  void _ExtractVariation(uint32_t value);
  void _ExtractVersion(uint32_t value);
  void _ExtractOrientation(uint32_t value);

  SensorType sensorType = SENSOR_TYPE_PD3;
  uint32_t uid = 0;
  int variation = 0;
  int version = 0;
  bool orientation = false;
  uint32_t rawValue = 0;
};

}  // namespace pelno::sdk
