#pragma once

// The Bayer converter's conversions in one shape, for tables of cases.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "camera/bayerConverter.h"

namespace pelno::test {

// Converts src into dst.
using BayerConversion = std::function<void(uint8_t const* src, uint8_t* dst, size_t width, size_t height)>;

inline BayerConversion RG8ToRGB8() { return pelno::camera::BayerConverter::ConvertBayerRG8ToRGB8; }

inline BayerConversion RG12ToRGB8(bool packed) {
  return [packed](uint8_t const* src, uint8_t* dst, size_t width, size_t height) {
    pelno::camera::BayerConverter::ConvertBayerRG12ToRGB8(src, dst, width, height, packed);
  };
}

inline BayerConversion RG12ToRGB12(bool packed) {
  return [packed](uint8_t const* src, uint8_t* dst, size_t width, size_t height) {
    pelno::camera::BayerConverter::ConvertBayerRG12ToRGB12(src, dst, width, height, packed);
  };
}

}  // namespace pelno::test
