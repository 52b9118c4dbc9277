/*
 * Implements the Arena image factory on top of pixel helpers, keeping every image it returns alive
 * in a pointer-keyed registry until Destroy. Create, Convert and Copy each build a MemoryImage and
 * register it; ConvertInto writes into the caller's buffer and registers nothing.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "errors.h"
#include "memoryImage.h"

// The image factory does what aravis has no call for: it copies, demosaics and
// rescales on the host, with the same conversions as the simulated platform.
namespace Arena {

namespace {

using ArenaPixels::MemoryImage;

std::mutex factoryMutex;
// Owns each image handed out, keyed by the same pointer the caller gets back; guarded by
// factoryMutex.
std::map<IImage*, std::unique_ptr<MemoryImage>> factoryImages;

IImage* Register(std::unique_ptr<MemoryImage> image) {
  IImage* const result = image.get();
  std::lock_guard<std::mutex> lock(factoryMutex);
  factoryImages.emplace(result, std::move(image));
  return result;
}

}  // namespace

IImage* ImageFactory::Create(uint8_t const* pData, std::size_t dataSize, std::size_t width, std::size_t height,
                             uint64_t pixelFormat) {
  return Register(ArenaPixels::ImageOfBytes(pData, dataSize, width, height, pixelFormat));
}

// The Bayer algorithm is ignored, so every conversion takes the same path.
IImage* ImageFactory::Convert(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/) {
  return Register(ArenaPixels::ConvertedImage(pImage, pixelFormat));
}

std::size_t ImageFactory::ConvertInto(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/,
                                      uint8_t* pDestination, std::size_t size) {
  return ArenaPixels::ConvertImageInto(pImage, pixelFormat, pDestination, size);
}

// Any format aravis delivers, byte for byte.
IImage* ImageFactory::Copy(IImage* pImage) {
  if (pImage == nullptr) ArenaAravis::ThrowInvalidArgument("The image to copy is null");
  std::size_t const filled = pImage->GetSizeFilled();
  // Only the filled bytes are copied, and the copy is given that same count as its filled size.
  ArenaPixels::PixelBytes data(pImage->GetData(), pImage->GetData() + filled);
  MemoryImage::Properties properties;
  properties.width = pImage->GetWidth();
  properties.height = pImage->GetHeight();
  properties.pixelFormat = pImage->GetPixelFormat();
  properties.frameId = pImage->GetFrameId();
  properties.timestampNs = pImage->GetTimestampNs();
  return Register(std::make_unique<MemoryImage>(properties, std::move(data), filled));
}

void ImageFactory::Destroy(IImage* pImage) {
  // Null is ignored; a pointer the factory did not make, or one already destroyed, throws
  // InvalidArgument.
  if (pImage == nullptr) return;
  std::unique_ptr<MemoryImage> image;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    auto const found = factoryImages.find(pImage);
    if (found == factoryImages.end()) ArenaAravis::ThrowInvalidArgument("The image was not made by the image factory");
    // The image is destroyed when the function returns, after the lock is released.
    image = std::move(found->second);
    factoryImages.erase(found);
  }
}

}  // namespace Arena
