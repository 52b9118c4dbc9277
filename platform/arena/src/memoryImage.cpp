#include "memoryImage.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "pixelFormats.h"

namespace ArenaPixels {

namespace {

std::string Hex(uint64_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << code;
  return text.str();
}

[[noreturn]] void ThrowInvalidArgument(std::string const& description) {
  throw GenICam::InvalidArgumentException(description.c_str(), "ImageFactory", 0);
}

}  // namespace

MemoryImage::MemoryImage(Properties const& properties, std::vector<uint8_t> data, std::size_t sizeFilled)
    : properties(properties), data(std::move(data)), sizeFilled(sizeFilled) {}

std::size_t MemoryImage::GetBitsPerPixel() {
  FormatInfo const* format = FindFormat(properties.pixelFormat);
  return format != nullptr ? format->bitsPerPixel : static_cast<std::size_t>((properties.pixelFormat >> 16) & 0xFF);
}


std::unique_ptr<MemoryImage> ImageOfBytes(uint8_t const* data, std::size_t size, std::size_t width, std::size_t height,
                                          uint64_t pixelFormat) {
  if (data == nullptr) ThrowInvalidArgument("The image data is null");
  if (width == 0 || height == 0) ThrowInvalidArgument("An image needs a width and a height");
  FormatInfo const* format = FindFormat(pixelFormat);
  if (format == nullptr) ThrowInvalidArgument("Unsupported pixel format " + Hex(pixelFormat));
  // A short buffer is zero-padded to the size of the image, so nothing reads past it.
  std::vector<uint8_t> bytes(std::max(size, BytesForSamples(*format, width * height * format->channels)), 0);
  std::copy_n(data, size, bytes.begin());
  MemoryImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  return std::make_unique<MemoryImage>(properties, std::move(bytes), size);
}

std::vector<uint8_t> ConvertedPixels(Arena::IImage* source, uint64_t pixelFormat) {
  if (source == nullptr) ThrowInvalidArgument("The image to convert is null");
  FormatInfo const* from = FindFormat(source->GetPixelFormat());
  FormatInfo const* to = FindFormat(pixelFormat);
  bool const toRgb = to != nullptr && !to->bayer && to->channels == 3;
  if (from == nullptr || to == nullptr || !(toRgb || from == to)) {
    ThrowInvalidArgument("Cannot convert from " + Hex(source->GetPixelFormat()) + " to " + Hex(pixelFormat));
  }
  std::size_t const width = source->GetWidth();
  std::size_t const height = source->GetHeight();
  if (width == 0 || height == 0) ThrowInvalidArgument("An image needs a width and a height");
  return ConvertPixels(*from, source->GetData(), source->GetSizeFilled(), width, height, *to);
}

std::unique_ptr<MemoryImage> ConvertedImage(Arena::IImage* source, uint64_t pixelFormat) {
  std::vector<uint8_t> pixels = ConvertedPixels(source, pixelFormat);
  MemoryImage::Properties properties;
  properties.width = source->GetWidth();
  properties.height = source->GetHeight();
  properties.pixelFormat = pixelFormat;
  properties.frameId = source->GetFrameId();
  properties.timestampNs = source->GetTimestampNs();
  std::size_t const filled = pixels.size();
  return std::make_unique<MemoryImage>(properties, std::move(pixels), filled);
}

}  // namespace ArenaPixels
