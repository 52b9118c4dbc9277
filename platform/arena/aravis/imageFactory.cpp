#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "errors.h"
#include "memoryImage.h"
#include "pixelFormats.h"

// The image factory does what aravis has no call for: it copies, demosaics and
// rescales on the host, with the same conversions as the simulated platform.
namespace Arena {

namespace {

using ArenaPixels::MemoryImage;
using ArenaPixels::FindFormat;
using ArenaPixels::FormatInfo;

std::mutex factoryMutex;
std::map<IImage*, std::unique_ptr<MemoryImage>> factoryImages;

std::string Hex(uint64_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << code;
  return text.str();
}

IImage* Register(std::unique_ptr<MemoryImage> image) {
  IImage* const result = image.get();
  std::lock_guard<std::mutex> lock(factoryMutex);
  factoryImages.emplace(result, std::move(image));
  return result;
}

}  // namespace

IImage* ImageFactory::Create(uint8_t const* pData, std::size_t dataSize, std::size_t width, std::size_t height,
                             uint64_t pixelFormat) {
  if (pData == nullptr) ArenaAravis::ThrowInvalidArgument("The image data is null");
  if (width == 0 || height == 0) ArenaAravis::ThrowInvalidArgument("An image needs a width and a height");
  FormatInfo const* format = FindFormat(pixelFormat);
  if (format == nullptr) ArenaAravis::ThrowInvalidArgument("Unsupported pixel format " + Hex(pixelFormat));
  // A short buffer is zero-padded to the size of the image, so nothing reads past it.
  std::size_t const imageSize = ArenaPixels::BytesForSamples(*format, width * height * format->channels);
  std::vector<uint8_t> data(std::max(dataSize, imageSize), 0);
  std::copy_n(pData, dataSize, data.begin());
  MemoryImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  return Register(std::make_unique<MemoryImage>(properties, std::move(data), dataSize));
}

IImage* ImageFactory::Convert(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/) {
  if (pImage == nullptr) ArenaAravis::ThrowInvalidArgument("The image to convert is null");
  FormatInfo const* source = FindFormat(pImage->GetPixelFormat());
  FormatInfo const* target = FindFormat(pixelFormat);
  bool const toRgb = target != nullptr && !target->bayer && target->channels == 3;
  if (source == nullptr || target == nullptr || !(toRgb || source == target)) {
    ArenaAravis::ThrowInvalidArgument("Cannot convert from " + Hex(pImage->GetPixelFormat()) + " to " +
                                      Hex(pixelFormat));
  }
  std::size_t const width = pImage->GetWidth();
  std::size_t const height = pImage->GetHeight();
  if (width == 0 || height == 0) ArenaAravis::ThrowInvalidArgument("An image needs a width and a height");
  std::vector<uint8_t> pixels =
      ArenaPixels::ConvertPixels(*source, pImage->GetData(), pImage->GetSizeFilled(), width, height, *target);
  MemoryImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  properties.frameId = pImage->GetFrameId();
  properties.timestampNs = pImage->GetTimestampNs();
  std::size_t const filled = pixels.size();
  return Register(std::make_unique<MemoryImage>(properties, std::move(pixels), filled));
}

// Any format aravis delivers, byte for byte.
IImage* ImageFactory::Copy(IImage* pImage) {
  if (pImage == nullptr) ArenaAravis::ThrowInvalidArgument("The image to copy is null");
  std::size_t const filled = pImage->GetSizeFilled();
  std::vector<uint8_t> data(pImage->GetData(), pImage->GetData() + filled);
  MemoryImage::Properties properties;
  properties.width = pImage->GetWidth();
  properties.height = pImage->GetHeight();
  properties.pixelFormat = pImage->GetPixelFormat();
  properties.frameId = pImage->GetFrameId();
  properties.timestampNs = pImage->GetTimestampNs();
  return Register(std::make_unique<MemoryImage>(properties, std::move(data), filled));
}

void ImageFactory::Destroy(IImage* pImage) {
  if (pImage == nullptr) return;
  std::unique_ptr<MemoryImage> image;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    auto const found = factoryImages.find(pImage);
    if (found == factoryImages.end()) ArenaAravis::ThrowInvalidArgument("The image was not made by the image factory");
    image = std::move(found->second);
    factoryImages.erase(found);
  }
}

}  // namespace Arena
