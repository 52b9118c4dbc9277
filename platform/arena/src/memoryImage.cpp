/*
 * Builds the in-memory images the factory hands out. ImageOfBytes copies the caller's bytes into
 * an owned buffer. ConvertedImage and ConvertImageInto first vet the conversion with
 * CheckedConversion, then ConvertPixelsInto does the pixel work. Bad arguments throw
 * GenICam::InvalidArgumentException with "ImageFactory" as its source.
 */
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

MemoryImage::MemoryImage(Properties const& properties, PixelBytes data, std::size_t sizeFilled)
    : properties(properties), data(std::move(data)), sizeFilled(sizeFilled) {}

std::size_t MemoryImage::GetBitsPerPixel() {
  FormatInfo const* format = FindFormat(properties.pixelFormat);
  // For a format missing from the table, the bit count is taken from bits 16 to 23 of its code.
  return format != nullptr ? format->bitsPerPixel : static_cast<std::size_t>((properties.pixelFormat >> 16) & 0xFF);
}

std::unique_ptr<MemoryImage> ImageOfBytes(uint8_t const* data, std::size_t size, std::size_t width, std::size_t height,
                                          uint64_t pixelFormat) {
  if (data == nullptr) ThrowInvalidArgument("The image data is null");
  if (width == 0 || height == 0) ThrowInvalidArgument("An image needs a width and a height");
  FormatInfo const* format = FindFormat(pixelFormat);
  if (format == nullptr) ThrowInvalidArgument("Unsupported pixel format " + Hex(pixelFormat));
  // A short buffer is zero-padded to the size of the image, so nothing reads past it.
  PixelBytes bytes(std::max(size, BytesForSamples(*format, width * height * format->channels)));
  // For an 8-bit single-channel format at 4 by 2, 8 bytes are needed: 5 given yield an 8-byte
  // buffer ending in 3 zeros, while 10 given are all kept.
  std::fill(std::copy_n(data, size, bytes.begin()), bytes.end(), 0);
  MemoryImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  // sizeFilled is the byte count given, which may be above or below what the image needs.
  return std::make_unique<MemoryImage>(properties, std::move(bytes), size);
}

namespace {

struct Conversion {
  FormatInfo const& from;
  FormatInfo const& to;
  std::size_t width;
  std::size_t height;

  // A 2 by 2 image in a three-channel 8-bit layout takes 12 bytes.
  std::size_t Bytes() const { return BytesForSamples(to, width * height * to.channels); }
};

// To RGB from any layout of ours, or to the same layout.
Conversion CheckedConversion(Arena::IImage* source, uint64_t pixelFormat) {
  if (source == nullptr) ThrowInvalidArgument("The image to convert is null");
  FormatInfo const* from = FindFormat(source->GetPixelFormat());
  FormatInfo const* to = FindFormat(pixelFormat);
  // Allowed targets are any three-channel non-Bayer format or the source's own format; for
  // example, a Bayer target from a different format is refused.
  bool const toRgb = to != nullptr && !to->bayer && to->channels == 3;
  if (from == nullptr || to == nullptr || !(toRgb || from == to)) {
    ThrowInvalidArgument("Cannot convert from " + Hex(source->GetPixelFormat()) + " to " + Hex(pixelFormat));
  }
  Conversion const conversion{*from, *to, source->GetWidth(), source->GetHeight()};
  // Width and height come from the source image, which may report zero.
  if (conversion.width == 0 || conversion.height == 0) ThrowInvalidArgument("An image needs a width and a height");
  return conversion;
}

}  // namespace

std::unique_ptr<MemoryImage> ConvertedImage(Arena::IImage* source, uint64_t pixelFormat) {
  Conversion const conversion = CheckedConversion(source, pixelFormat);
  PixelBytes pixels(conversion.Bytes());
  ConvertPixelsInto(conversion.from, source->GetData(), source->GetSizeFilled(), conversion.width, conversion.height,
                    conversion.to, pixels.data());
  MemoryImage::Properties properties;
  properties.width = conversion.width;
  properties.height = conversion.height;
  properties.pixelFormat = pixelFormat;
  // Frame ID and timestamp carry over; the other properties keep their defaults, complete and with
  // image data.
  properties.frameId = source->GetFrameId();
  properties.timestampNs = source->GetTimestampNs();
  // Taken before the call because pixels is moved in the same argument list, whose evaluation
  // order is unspecified.
  std::size_t const filled = pixels.size();
  return std::make_unique<MemoryImage>(properties, std::move(pixels), filled);
}

std::size_t ConvertImageInto(Arena::IImage* source, uint64_t pixelFormat, uint8_t* destination, std::size_t size) {
  Conversion const conversion = CheckedConversion(source, pixelFormat);
  std::size_t const bytes = conversion.Bytes();
  // A null destination is reported as holding 0 bytes. A larger destination is accepted, and only
  // its first bytes are written.
  if (destination == nullptr || size < bytes) {
    ThrowInvalidArgument("The destination holds " + std::to_string(destination == nullptr ? 0 : size) +
                         " bytes, the converted image " + std::to_string(bytes));
  }
  ConvertPixelsInto(conversion.from, source->GetData(), source->GetSizeFilled(), conversion.width, conversion.height,
                    conversion.to, destination);
  return bytes;
}

}  // namespace ArenaPixels
