/*
 * Decodes a 32-bit sensor serial number, given as four bytes with the first one most significant
 * or as a ready integer, into a sensor type, UID, variation, version and orientation flag, and
 * keeps the raw value. Both constructors funnel into _DeserializeSerialNumber, whose extractors
 * each read fixed bits of the value; the variation step reads the sensor type chosen before it.
 * ToString and ToWString only format the stored fields.
 */
#include "pelno/sdk/serialNumber.h"

#include "pelno/sdk/utilities.h"

namespace pelno::sdk {

namespace {

// Byte b3 (lowest) carries type and variation, b2 version and orientation;
// the UID is read from b0, b1 and the low nibble of b2 in reverse byte order.
uint8_t Byte(uint32_t value, int index) { return static_cast<uint8_t>(value >> (8 * (3 - index))); }

constexpr uint8_t TYPE_KEY_RN_K7 = 2;
constexpr uint8_t TYPE_KEY_PD3 = 3;

}  // namespace

SerialNumber::SerialNumber(uint8_t const* bytes) {
  // bytes[0] lands in the top byte, so Byte(value, i) gives back bytes[i]; exactly four bytes are
  // read from the pointer.
  _DeserializeSerialNumber(static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]));
}

SerialNumber::SerialNumber(unsigned int const& value) { _DeserializeSerialNumber(value); }

SerialNumber::~SerialNumber() = default;

// _ExtractVariation switches on sensorType, so _ExtractSensorType must run before it or the
// variation would come from a stale or unset type.
void SerialNumber::_DeserializeSerialNumber(uint32_t value) {
  _ExtractSensorType(value);
  _ExtractUID(value);
  _ExtractVariation(value);
  _ExtractVersion(value);
  _ExtractOrientation(value);
  rawValue = value;
}

void SerialNumber::_ExtractSensorType(uint32_t value) {
  // The top five bits of the lowest byte pick the type: for value 0x12345610 the lowest byte is
  // 0x10, and 0x10 >> 3 = 2 gives RN K7.
  switch (Byte(value, 3) >> 3) {
    case TYPE_KEY_RN_K7: sensorType = SENSOR_TYPE_RN_K7; break;
    case TYPE_KEY_PD3: sensorType = SENSOR_TYPE_PD3; break;
    default: sensorType = SENSOR_TYPE_UNKNOWN; break;
  }
}

void SerialNumber::_ExtractUID(uint32_t value) {
  // For 0x12345610 this is 0x12 | 0x34 << 8 | 0x6 << 16 = 406546.
  uid = static_cast<uint32_t>(Byte(value, 0)) | static_cast<uint32_t>(Byte(value, 1)) << 8 |
        static_cast<uint32_t>(Byte(value, 2) & 0x0F) << 16;
}

void SerialNumber::_ExtractVariation(uint32_t value) {
  int const bits = (Byte(value, 3) >> 1) & 3;
  switch (sensorType) {
    // Bits 0 to 2 map to 3 to 5, and 3 maps to 7, so an RN K7 always gets one of 3, 4, 5 or 7.
    case SENSOR_TYPE_RN_K7: variation = bits == 3 ? 7 : 3 + bits; break;
    case SENSOR_TYPE_PD3: variation = 6; break;
    default: variation = 7; break;
  }
}

void SerialNumber::_ExtractVersion(uint32_t value) { version = Byte(value, 2) >> 4; }

void SerialNumber::_ExtractOrientation(uint32_t value) { orientation = (Byte(value, 2) & 1) != 0; }

std::string SerialNumber::ToString() const {
  std::string text;
  switch (sensorType) {
    case SENSOR_TYPE_RN_K7: text = "RN K7"; break;
    case SENSOR_TYPE_PD3: text = "PD3"; break;
    default: text = "Unknown"; break;
  }
  if (sensorType == SENSOR_TYPE_RN_K7) {
    static char const* const SUFFIXES[] = {" V18", " V52", " V36", " TQ", " JQ", " HB"};
    // Variation indexes the suffix table directly: 3 gives " TQ", while 7 is out of range and
    // gives " Unknown", so 0x12345610 prints as "RN K7 TQ - 406546".
    text += variation >= 0 && variation <= 5 ? SUFFIXES[variation] : " Unknown";
  }
  return text + " - " + std::to_string(uid);
}

std::wstring SerialNumber::ToWString() const {
  return pelno::utilities::ConvertOrdinaryToWide(ToString(), {}, {});
}

}  // namespace pelno::sdk
