#include "memoryImage.h"

#include "pixelFormats.h"

namespace ArenaPixels {

MemoryImage::MemoryImage(Properties const& properties, std::vector<uint8_t> data, std::size_t sizeFilled)
    : properties(properties), data(std::move(data)), sizeFilled(sizeFilled) {}

std::size_t MemoryImage::GetBitsPerPixel() {
  FormatInfo const* format = FindFormat(properties.pixelFormat);
  return format != nullptr ? format->bitsPerPixel : static_cast<std::size_t>((properties.pixelFormat >> 16) & 0xFF);
}

}  // namespace ArenaPixels
