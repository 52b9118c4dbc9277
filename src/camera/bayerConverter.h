#pragma once

#include <cstddef>
#include <cstdint>

namespace pelno::camera {

// Demosaics RGGB Bayer mosaics through the Arena image factory. Buffers are tightly
// packed rows, top row first. Failures are std::runtime_error, or the platform's
// GenICam exception passed on.
class BayerConverter {
 public:
  static constexpr float RG8_BYTES_PER_PIXEL = 1.0f;
  static constexpr float RG12_BYTES_PER_PIXEL = 2.0f;
  static constexpr float RG12_PACKED_BYTES_PER_PIXEL = 1.5f;

  // Source bytes a conversion hands to the factory. Worked out in single precision,
  // so above 2^24 pixels it may differ from the exact size by a few bytes either way:
  // src must hold at least this many.
  static std::size_t SourceSize(float bytesPerPixel, std::size_t width, std::size_t height);

  // dst: width * height * 3 bytes.
  static void ConvertBayerRG8ToRGB8(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                    std::size_t height);
  // packed: the camera's "BayerRG12Packed" layout instead of one 16-bit word per pixel.
  static void ConvertBayerRG12ToRGB8(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                     std::size_t height, bool packed);
  // packed: the PFNC BayerRG12p layout. dst: width * height * 6 bytes (16-bit words).
  static void ConvertBayerRG12ToRGB12(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                      std::size_t height, bool packed);
};

}  // namespace pelno::camera
