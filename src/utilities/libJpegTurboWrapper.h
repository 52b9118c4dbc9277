#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct jpeg_common_struct;

namespace pelno::utilities {

// libjpeg's error-exit hook: keeps the message in the failing call's own error
// record and jumps back into that call. Never returns.
[[noreturn]] void jpegErrorExit(jpeg_common_struct* cinfo);

// Rows handed to libjpeg per write. Always divides the height, so every batch
// is full, and never exceeds 1080.
std::uint32_t JpegRowsPerWrite(std::uint32_t height);

// Writes interleaved 8-bit RGB pixels to a baseline JPEG file.
class LibJpegTurboWrapper {
 public:
  struct image {
    std::size_t width;
    std::size_t height;
    // width * height * 3 bytes, rows top to bottom, R G B per pixel, no padding; not owned.
    std::uint8_t const* data;
  };

  // chromaSubsampling: true gives 4:2:0, false 4:4:4. Throws std::runtime_error on failure.
  bool SaveImageAsRGB8(image const& img, std::wstring const& path, int quality, bool chromaSubsampling);
};

}  // namespace pelno::utilities
