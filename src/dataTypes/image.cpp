/*
 * Holds an image's metadata and pixel bytes and moves them between three forms: a serialized
 * buffer (a HEADER_SIZE little-endian header followed by the pixels), the in-memory image, and a
 * JPEG file. Deserialize checks the null pointer, size and version byte before it changes
 * anything. SaveAsJpeg first checks that the pixels cover width, height and format, then converts
 * Bayer or 12-bit RGB pixels to 8-bit RGB. Pixel buffers can be recycled: once ReturnBufferTo has
 * set a pool, the destructor gives the pixel buffer to it, and so does ReturnBuffer with a buffer
 * that TakePixelData moved out. The free functions in pelno::sdk move pixels out of an Image and
 * copy them from any other IImage.
 */
#include "dataTypes/image.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <GenICam.h>

#include "camera/bayerConverter.h"
#include "pelno/sdk/exception.h"
#include "utilities/bufferPool.h"
#include "utilities/lenientText.h"
#include "utilities/libJpegTurboWrapper.h"
#include "utilities/logging.h"

namespace pelno::sdk {

IImage::~IImage() = default;

std::unique_ptr<IImage> CreateImage() { return std::make_unique<pelno::data::Image>(); }

// For an Image the bytes are moved out and the image is left empty; any other IImage keeps its
// pixels and the caller gets a copy of GetPixelData.
std::vector<uint8_t> TakePixelData(IImage& image) {
  if (auto* own = dynamic_cast<pelno::data::Image*>(&image)) return own->TakePixelData();
  return image.GetPixelData();
}

void ReturnPixelBuffer(IImage& image, std::vector<uint8_t>&& buffer) {
  // The buffer reaches a pool only if this image was given one through ReturnBufferTo.
  if (auto const* own = dynamic_cast<pelno::data::Image const*>(&image)) own->ReturnBuffer(std::move(buffer));
  // Otherwise freed with the caller's vector.
}

}  // namespace pelno::sdk

namespace pelno::data {

using pelno::camera::BayerConverter;
using pelno::sdk::Exception;
using pelno::sdk::ImageMetaData;
using pelno::sdk::PixelFormat;
using pelno::utilities::WidenLeniently;

namespace {

// Byte 0 holds FORMAT_VERSION. These offsets leave 8 bytes for each timestamp and 4 each for frame
// id, width and height, matching the reads in InterpretSerializedData. Bytes 30 up to HEADER_SIZE
// stay zero.
constexpr size_t CAMERA_TIMESTAMP_OFFSET = 1;
constexpr size_t HOST_TIMESTAMP_OFFSET = 9;
constexpr size_t FRAME_ID_OFFSET = 17;
constexpr size_t WIDTH_OFFSET = 21;
constexpr size_t HEIGHT_OFFSET = 25;
constexpr size_t PIXEL_FORMAT_OFFSET = 29;

[[noreturn]] void ThrowInvalid(std::string const& text) { throw Exception(text, pelno::sdk::IMAGE_DATA_INVALID); }

template <typename T>
void WriteLittleEndian(uint8_t* destination, T value) {
  // Byte i takes bits 8i to 8i+7, so the uint32_t 0x0A0B0C0D is written as 0D 0C 0B 0A.
  for (size_t i = 0; i < sizeof(T); ++i) destination[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <typename T>
T ReadLittleEndian(uint8_t const* source) {
  uint64_t value = 0;
  // The inverse of WriteLittleEndian: bytes 0D 0C 0B 0A read back as 0x0A0B0C0D.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(source[i]) << (8 * i);
  return static_cast<T>(value);
}

std::size_t SaturatingProduct(std::size_t a, std::size_t b) {
  // Clamps to SIZE_MAX instead of wrapping, so a huge width times height asks for more bytes than
  // any buffer holds and SaveAsJpeg rejects the image instead of comparing against a small wrapped
  // value.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// Pixel bytes the image's width, height and format need; anything without a
// known layout is written as RGB8.
std::size_t PixelBytesNeeded(PixelFormat format, std::size_t width, std::size_t height) {
  std::size_t const pixels = SaturatingProduct(width, height);
  switch (format) {
    case pelno::sdk::BayerRG8: return pixels;
    case pelno::sdk::BayerRG12: return SaturatingProduct(pixels, 2);
    case pelno::sdk::BayerRG12packed: {
      // 1.5 bytes per pixel; a last unpaired pixel takes two bytes.
      std::size_t const half = pixels / 2 + pixels % 2;
      return pixels > std::numeric_limits<std::size_t>::max() - half ? std::numeric_limits<std::size_t>::max()
                                                                     : pixels + half;
    }
    case pelno::sdk::RGB12: return SaturatingProduct(pixels, 6);
    // Covers RGB8 and any format value not listed above.
    default: return SaturatingProduct(pixels, 3);
  }
}

// Produces width * height * 3 RGB bytes from a Bayer mosaic; SaveAsJpeg calls it only for the
// three Bayer formats, after checking that the pixels hold PixelBytesNeeded.
std::vector<uint8_t> MosaicToRgb8(std::vector<uint8_t> const& pixels, PixelFormat format, std::size_t width,
                                  std::size_t height) {
  // Any format other than BayerRG8 or BayerRG12 is sized as packed 12-bit.
  float const bytesPerPixel = format == pelno::sdk::BayerRG8    ? BayerConverter::RG8_BYTES_PER_PIXEL
                              : format == pelno::sdk::BayerRG12 ? BayerConverter::RG12_BYTES_PER_PIXEL
                                                                : BayerConverter::RG12_PACKED_BYTES_PER_PIXEL;
  // The converter sizes its source in single precision, which on very large images
  // can ask for a few bytes more than the pixels hold: it then reads a padded copy.
  std::vector<uint8_t> padded;
  uint8_t const* mosaic = pixels.data();
  std::size_t const converterReads = BayerConverter::SourceSize(bytesPerPixel, width, height);
  if (converterReads > pixels.size()) {
    // The bytes past the real pixels are zero.
    padded.assign(converterReads, 0);
    std::copy(pixels.begin(), pixels.end(), padded.begin());
    mosaic = padded.data();
  }
  std::vector<uint8_t> rgb(width * height * 3);
  if (format == pelno::sdk::BayerRG8) {
    BayerConverter::ConvertBayerRG8ToRGB8(mosaic, rgb.data(), width, height);
  } else {
    // The last argument selects the packed 12-bit layout.
    BayerConverter::ConvertBayerRG12ToRGB8(mosaic, rgb.data(), width, height, format == pelno::sdk::BayerRG12packed);
  }
  return rgb;
}

// Each little-endian 16-bit sample becomes one byte: shifted by 4, low 8 bits kept.
std::vector<uint8_t> Rgb12ToRgb8(std::vector<uint8_t> const& pixels, std::size_t samples) {
  std::vector<uint8_t> rgb(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // For example, bytes 0xF0 0x0A form 0x0AF0, which becomes 0xAF. The caller passes width *
    // height * 3 samples, which the RGB12 need of 6 bytes per pixel keeps inside `pixels`.
    unsigned const sample = pixels[2 * i] | (pixels[2 * i + 1] << 8);
    rgb[i] = static_cast<uint8_t>(sample >> 4);
  }
  return rgb;
}

}  // namespace

Image::Image() : metaData{}, pixelData{} {}

// With no pool set, the buffer is simply freed.
Image::~Image() { ReturnBuffer(std::move(pixelData)); }

void Image::SetMetaData(ImageMetaData const& newMetaData) { metaData = newMetaData; }

void Image::SetPixelData(uint8_t const* data, size_t size) {
  // A null pointer with size 0 is allowed and clears the pixels, since the range is empty.
  if (data == nullptr && size > 0) ThrowInvalid("Image::SetPixelData: data pointer is null");
  pixelData.assign(data, data + size);
}

void Image::SetPixelData(std::vector<uint8_t>&& pixels) { pixelData = std::move(pixels); }

// Leaves an empty vector behind, so the destructor gives nothing to the pool for it.
std::vector<uint8_t> Image::TakePixelData() { return std::exchange(pixelData, {}); }

void Image::ReturnBufferTo(std::shared_ptr<pelno::utilities::BufferPool> pool) { bufferPool = std::move(pool); }

void Image::ReturnBuffer(std::vector<uint8_t>&& buffer) const {
  if (bufferPool) bufferPool->Give(std::move(buffer));
}

void Image::ThrowIfEmpty() const {
  if (pixelData.empty()) ThrowInvalid("Image::ThrowIfEmpty: Image contains no data");
}

// Refuses an empty image, so every serialized buffer has bytes past the header. The vector starts
// zeroed, which keeps the unused header bytes at zero.
std::vector<uint8_t> Image::Serialize() const {
  ThrowIfEmpty();
  std::vector<uint8_t> bytes(HEADER_SIZE + pixelData.size(), 0);
  bytes[0] = FORMAT_VERSION;
  WriteLittleEndian(&bytes[CAMERA_TIMESTAMP_OFFSET], metaData.cameraTimestampUs);
  WriteLittleEndian(&bytes[HOST_TIMESTAMP_OFFSET], metaData.hostTimestampUs);
  WriteLittleEndian(&bytes[FRAME_ID_OFFSET], metaData.frameId);
  WriteLittleEndian(&bytes[WIDTH_OFFSET], metaData.width);
  WriteLittleEndian(&bytes[HEIGHT_OFFSET], metaData.height);
  // The pixel format takes a single byte.
  bytes[PIXEL_FORMAT_OFFSET] = static_cast<uint8_t>(metaData.pixelFormat);
  std::copy(pixelData.begin(), pixelData.end(), bytes.begin() + HEADER_SIZE);
  return bytes;
}

// Checks only the pointer, the minimum length and the version. Whether the pixels match width,
// height and format is checked later, in SaveAsJpeg.
void Image::CheckBufferValidity(uint8_t const* data, size_t const& size) const {
  if (data == nullptr) ThrowInvalid("Image::Deserialize: data pointer is null");
  if (size < HEADER_SIZE) {
    ThrowInvalid("Image::Deserialize: buffer too small. Expected at least " + std::to_string(HEADER_SIZE) +
                 " bytes, got " + std::to_string(size));
  }
  if (data[0] != FORMAT_VERSION) {
    std::ostringstream text;
    text << std::hex << "Image::Deserialize: unsupported format version. Expected 0x"
         << static_cast<unsigned>(FORMAT_VERSION) << ", got 0x" << static_cast<unsigned>(data[0]);
    ThrowInvalid(text.str());
  }
}

void Image::InterpretSerializedData(uint8_t const* data, size_t const& size) {
  // Built aside and then swapped in, so a buffer inside this image's own pixels stays readable.
  ImageMetaData read{};
  read.cameraTimestampUs = ReadLittleEndian<uint64_t>(data + CAMERA_TIMESTAMP_OFFSET);
  read.hostTimestampUs = ReadLittleEndian<uint64_t>(data + HOST_TIMESTAMP_OFFSET);
  read.frameId = ReadLittleEndian<uint32_t>(data + FRAME_ID_OFFSET);
  read.width = ReadLittleEndian<uint32_t>(data + WIDTH_OFFSET);
  read.height = ReadLittleEndian<uint32_t>(data + HEIGHT_OFFSET);
  read.pixelFormat = static_cast<PixelFormat>(data[PIXEL_FORMAT_OFFSET]);
  std::vector<uint8_t> pixels(data + HEADER_SIZE, data + size);
  metaData = read;
  pixelData.swap(pixels);
}

void Image::Deserialize(uint8_t const* data, size_t size) {
  // The check runs before any member is written, so a rejected buffer leaves the image unchanged.
  CheckBufferValidity(data, size);
  InterpretSerializedData(data, size);
}

void Image::Deserialize(std::vector<uint8_t> const& data) { Deserialize(data.data(), data.size()); }

void Image::SaveAsJpeg(std::wstring const& path, int quality, bool chromaSubsampling) const {
  std::size_t const width = metaData.width;
  std::size_t const height = metaData.height;
  PixelFormat const format = metaData.pixelFormat;
  std::size_t const needed = PixelBytesNeeded(format, width, height);
  // A shorter buffer would let the converter or the JPEG writer read past the pixels.
  if (pixelData.size() < needed) {
    ThrowInvalid("Image::SaveAsJpeg: pixel data too short. Expected at least " + std::to_string(needed) +
                 " bytes, got " + std::to_string(pixelData.size()));
  }

  std::vector<uint8_t> converted;
  // RGB8 and unknown formats are written as stored and read as 8-bit RGB.
  uint8_t const* rgb = pixelData.data();
  if (format == pelno::sdk::BayerRG8 || format == pelno::sdk::BayerRG12 || format == pelno::sdk::BayerRG12packed) {
    try {
      converted = MosaicToRgb8(pixelData, format, width, height);
    } catch (GenICam::GenericException const& e) {
      PELNO_LOG(pelno::sdk::INFO,
                L"GenICam exception while converting to RGB8 during SaveAsJpeg: " + WidenLeniently(e.GetDescription()));
      throw Exception("Failed to convert Bayer image to RGB8 for JPEG saving: " + std::string(e.GetDescription()),
                      pelno::sdk::UNKNOWN_ERROR);
    }
    rgb = converted.data();
  } else if (format == pelno::sdk::RGB12) {
    // Three 16-bit samples per pixel become three bytes.
    converted = Rgb12ToRgb8(pixelData, width * height * 3);
    rgb = converted.data();
  }

  try {
    pelno::utilities::LibJpegTurboWrapper{}.SaveImageAsRGB8({width, height, rgb}, path, quality, chromaSubsampling);
  } catch (std::runtime_error const& e) {
    PELNO_LOG(pelno::sdk::INFO, L"Caught libjpeg runtime error: " + WidenLeniently(e.what()));
    throw;
  }
}

}  // namespace pelno::data
