#include "dataTypes/image.h"

#include <algorithm>
#include <sstream>

#include "pelno/sdk/exception.h"

namespace pelno::sdk {

IImage::~IImage() = default;

std::unique_ptr<IImage> CreateImage() { return std::make_unique<pelno::data::Image>(); }

}  // namespace pelno::sdk

namespace pelno::data {

using pelno::sdk::Exception;
using pelno::sdk::ImageMetaData;
using pelno::sdk::PixelFormat;

namespace {

constexpr size_t CAMERA_TIMESTAMP_OFFSET = 1;
constexpr size_t HOST_TIMESTAMP_OFFSET = 9;
constexpr size_t FRAME_ID_OFFSET = 17;
constexpr size_t WIDTH_OFFSET = 21;
constexpr size_t HEIGHT_OFFSET = 25;
constexpr size_t PIXEL_FORMAT_OFFSET = 29;

[[noreturn]] void ThrowInvalid(std::string const& text) { throw Exception(text, pelno::sdk::IMAGE_DATA_INVALID); }

template <typename T>
void WriteLittleEndian(uint8_t* destination, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) destination[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <typename T>
T ReadLittleEndian(uint8_t const* source) {
  uint64_t value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(source[i]) << (8 * i);
  return static_cast<T>(value);
}

}  // namespace

Image::Image() : metaData{}, pixelData{} {}

Image::~Image() = default;

void Image::SetMetaData(ImageMetaData const& newMetaData) { metaData = newMetaData; }

void Image::SetPixelData(uint8_t const* data, size_t size) {
  if (data == nullptr && size > 0) ThrowInvalid("Image::SetPixelData: data pointer is null");
  pixelData.assign(data, data + size);
}

void Image::ThrowIfEmpty() const {
  if (pixelData.empty()) ThrowInvalid("Image::ThrowIfEmpty: Image contains no data");
}

std::vector<uint8_t> Image::Serialize() const {
  ThrowIfEmpty();
  std::vector<uint8_t> bytes(HEADER_SIZE + pixelData.size(), 0);
  bytes[0] = FORMAT_VERSION;
  WriteLittleEndian(&bytes[CAMERA_TIMESTAMP_OFFSET], metaData.cameraTimestampUs);
  WriteLittleEndian(&bytes[HOST_TIMESTAMP_OFFSET], metaData.hostTimestampUs);
  WriteLittleEndian(&bytes[FRAME_ID_OFFSET], metaData.frameId);
  WriteLittleEndian(&bytes[WIDTH_OFFSET], metaData.width);
  WriteLittleEndian(&bytes[HEIGHT_OFFSET], metaData.height);
  bytes[PIXEL_FORMAT_OFFSET] = static_cast<uint8_t>(metaData.pixelFormat);
  std::copy(pixelData.begin(), pixelData.end(), bytes.begin() + HEADER_SIZE);
  return bytes;
}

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
  CheckBufferValidity(data, size);
  InterpretSerializedData(data, size);
}

void Image::Deserialize(std::vector<uint8_t> const& data) { Deserialize(data.data(), data.size()); }

void Image::SaveAsJpeg(std::wstring const& /*path*/, int /*quality*/, bool /*chromaSubsampling*/) const {
  throw Exception(std::string("Image::SaveAsJpeg: not implemented yet"), pelno::sdk::UNKNOWN_ERROR);
}

}  // namespace pelno::data
