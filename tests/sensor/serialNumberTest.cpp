/*
 * Checks how SerialNumber turns four wire bytes into a sensor type, variation, version,
 * orientation flag and UID, and how it prints them. Each table case is decoded through the
 * byte-pointer constructor and then rebuilt from the big-endian 32-bit raw value, and both objects
 * must agree on every field. A second test fixes what a default-constructed serial reports.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "pelno/sdk/serialNumber.h"

using pelno::sdk::SensorType;
using pelno::sdk::SerialNumber;

namespace {

// Compares every getter, the raw value included, so two serials built by different constructors
// must agree completely.
void ExpectSameFields(SerialNumber const& a, SerialNumber const& b) {
  EXPECT_EQ(a.GetSensorType(), b.GetSensorType());
  EXPECT_EQ(a.GetUID(), b.GetUID());
  EXPECT_EQ(a.GetVariation(), b.GetVariation());
  EXPECT_EQ(a.GetVersion(), b.GetVersion());
  EXPECT_EQ(a.GetOrientation(), b.GetOrientation());
  EXPECT_EQ(a.GetRawValue(), b.GetRawValue());
}

TEST(SerialNumber, DecodesTheWireBytes) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    SensorType type;
    int variation;
    int version;
    bool orientation;
    uint32_t uid;
    std::string text;
  };
  Case const cases[] = {
      {{0x05, 0x00, 0x50, 0x1C}, pelno::sdk::SENSOR_TYPE_PD3, 6, 5, false, 5, "PD3 - 5"},
      {{0x05, 0x00, 0x50, 0x12}, pelno::sdk::SENSOR_TYPE_RN_K7, 4, 5, false, 5, "RN K7 JQ - 5"},
      {{0x01, 0x00, 0x00, 0x10}, pelno::sdk::SENSOR_TYPE_RN_K7, 3, 0, false, 1, "RN K7 TQ - 1"},
      {{0x00, 0x00, 0x00, 0x11}, pelno::sdk::SENSOR_TYPE_RN_K7, 3, 0, false, 0, "RN K7 TQ - 0"},  // b3 bit 0 unused
      {{0x00, 0x00, 0x00, 0x14}, pelno::sdk::SENSOR_TYPE_RN_K7, 5, 0, false, 0, "RN K7 HB - 0"},
      {{0xFF, 0xFF, 0xFF, 0x16}, pelno::sdk::SENSOR_TYPE_RN_K7, 7, 15, true, 1048575, "RN K7 Unknown - 1048575"},
      // UID bit 16 and the orientation flag are the same bit; b1 is the UID's middle byte.
      {{0x34, 0x12, 0x01, 0x1D}, pelno::sdk::SENSOR_TYPE_PD3, 6, 0, true, 0x11234, "PD3 - 70196"},
      {{0x00, 0x00, 0x00, 0x00}, pelno::sdk::SENSOR_TYPE_UNKNOWN, 7, 0, false, 0, "Unknown - 0"},
      {{0x07, 0x00, 0x00, 0xFA}, pelno::sdk::SENSOR_TYPE_UNKNOWN, 7, 0, false, 7, "Unknown - 7"},
  };
  for (auto const& c : cases) {
    // Labels each failure with the case's expected text, so a failing row of the table can be
    // found.
    SCOPED_TRACE(c.text);
    SerialNumber const serial(c.bytes.data());
    EXPECT_EQ(serial.GetSensorType(), c.type);
    EXPECT_EQ(serial.GetVariation(), c.variation);
    EXPECT_EQ(serial.GetVersion(), c.version);
    EXPECT_EQ(serial.GetOrientation(), c.orientation);
    EXPECT_EQ(serial.GetUID(), c.uid);
    EXPECT_EQ(serial.ToString(), c.text);
    // The wide text must be the narrow text widened character by character; every expected text
    // here is ASCII.
    EXPECT_EQ(serial.ToWString(), std::wstring(c.text.begin(), c.text.end()));
    // Byte 0 is the most significant, e.g. {0x05, 0x00, 0x50, 0x1C} gives 0x0500501C.
    uint32_t const raw = static_cast<uint32_t>(c.bytes[0]) << 24 | static_cast<uint32_t>(c.bytes[1]) << 16 |
                         static_cast<uint32_t>(c.bytes[2]) << 8 | c.bytes[3];
    EXPECT_EQ(serial.GetRawValue(), raw);
    ExpectSameFields(SerialNumber(raw), serial);
  }
}

// A default serial reports PD3 with a raw value of 0, whereas the first test expects four zero
// bytes to decode as an unknown sensor.
TEST(SerialNumber, DefaultIsAPd3WithUidZero) {
  SerialNumber const serial;
  EXPECT_EQ(serial.GetSensorType(), pelno::sdk::SENSOR_TYPE_PD3);
  EXPECT_EQ(serial.GetUID(), 0u);
  EXPECT_EQ(serial.GetVariation(), 0);
  EXPECT_EQ(serial.GetVersion(), 0);
  EXPECT_FALSE(serial.GetOrientation());
  EXPECT_EQ(serial.GetRawValue(), 0u);
  EXPECT_EQ(serial.ToString(), "PD3 - 0");
}

}  // namespace
