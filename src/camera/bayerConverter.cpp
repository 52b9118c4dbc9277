/*
 * Demosaics RGGB Bayer frames into RGB8 or RGB12 through the Arena ImageFactory. Each public
 * method chooses the source bytes per pixel and the source and target format codes, then calls
 * Convert. Convert wraps src in a factory image through CreateArenaImage, which enables the Arena
 * library first. With PELNO_ARENA_CONVERT_INTO defined, it converts straight into dst. Otherwise
 * it converts into a new factory image and copies no more than dst's promised size. FactoryImage
 * holds every factory image, so each is destroyed on every path, including when a conversion
 * throws.
 */
#include "camera/bayerConverter.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <ArenaApi.h>

#include "camera/cameraArenaLibrary.h"

namespace pelno::camera {

namespace {

constexpr std::uint64_t PFNC_BAYER_RG8 = 0x01080009;
constexpr std::uint64_t PFNC_BAYER_RG12 = 0x01100011;
constexpr std::uint64_t PFNC_BAYER_RG12_PACKED = 0x010C002B;  // the camera's own packing
constexpr std::uint64_t PFNC_BAYER_RG12P = 0x010C0059;        // PFNC packing
constexpr std::uint64_t PFNC_RGB8 = 0x02180014;
constexpr std::uint64_t PFNC_RGB12 = 0x0230001A;

// Three one-byte samples per pixel.
constexpr std::size_t RGB8_BYTES_PER_PIXEL = 3;
// Three samples of two bytes each per pixel.
constexpr std::size_t RGB12_BYTES_PER_PIXEL = 6;

struct FactoryImageDestroyer {
  void operator()(Arena::IImage* image) const {
    // Only reached with images the factory made, which it always takes back.
    try {
      Arena::ImageFactory::Destroy(image);
    } catch (...) {
    }
  }
};
using FactoryImage = std::unique_ptr<Arena::IImage, FactoryImageDestroyer>;

// The caller releases the result through Arena::ImageFactory::Destroy.
Arena::IImage* CreateArenaImage(std::uint8_t const* data, float bytesPerPixel, std::size_t width,
                                std::size_t height, std::uint64_t pixelFormat) {
  Arena::IImage* image = nullptr;
  try {
    ArenaLibrarySingleton::EnableArenaLibrary();
    // The size passed is SourceSize. For example, 1920 x 1080 at 1.5 bytes per pixel gives 3110400
    // bytes read from data.
    image = Arena::ImageFactory::Create(data, BayerConverter::SourceSize(bytesPerPixel, width, height), width,
                                        height, pixelFormat);
  } catch (GenICam::GenericException const& e) {
    // The description is printed, then the original GenICam exception is rethrown unchanged to the
    // caller.
    std::cerr << e.GetDescription() << '\n';
    throw;
  }
  // The same text is used for every source format, not only BayerRG8.
  if (image == nullptr) throw std::runtime_error("Failed to allocate memory from BayerRG8 data");
  return image;
}

void Convert(std::uint8_t const* src, std::uint8_t* dst, std::size_t width, std::size_t height, float bytesPerPixel,
             std::uint64_t sourceFormat, std::uint64_t targetFormat, std::size_t targetBytesPerPixel,
             char const* failure) {
  FactoryImage const source(CreateArenaImage(src, bytesPerPixel, width, height, sourceFormat));
  auto const algorithm = static_cast<Arena::EBayerAlgorithm>(0);
#ifdef PELNO_ARENA_CONVERT_INTO
  // Straight into dst: a frame's copy less.
  if (Arena::ImageFactory::ConvertInto(source.get(), targetFormat, algorithm, dst,
                                       width * height * targetBytesPerPixel) == 0) {
    throw std::runtime_error(failure);
  }
#else
  FactoryImage const converted(Arena::ImageFactory::Convert(source.get(), targetFormat, algorithm));
  if (!converted) throw std::runtime_error(failure);
  // Never more than dst was promised to hold, whatever size the factory reports.
  std::size_t const size = std::min(converted->GetSizeFilled(), width * height * targetBytesPerPixel);
  std::copy_n(converted->GetData(), size, dst);
#endif
}

}  // namespace

std::size_t BayerConverter::SourceSize(float bytesPerPixel, std::size_t width, std::size_t height) {
  // width * height is multiplied in size_t and then scaled in float, so only the final
  // multiplication is rounded.
  return static_cast<std::size_t>(static_cast<float>(width * height) * bytesPerPixel);
}

void BayerConverter::ConvertBayerRG8ToRGB8(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                           std::size_t height) {
  // BayerRG8 reads one byte per pixel.
  Convert(src, dst, width, height, RG8_BYTES_PER_PIXEL, PFNC_BAYER_RG8, PFNC_RGB8, RGB8_BYTES_PER_PIXEL,
          "Failed to convert RGB8");
}

void BayerConverter::ConvertBayerRG12ToRGB8(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                            std::size_t height, bool packed) {
  // For an RGB8 target, packed selects the camera's own 12-bit packing.
  Convert(src, dst, width, height, packed ? RG12_PACKED_BYTES_PER_PIXEL : RG12_BYTES_PER_PIXEL,
          packed ? PFNC_BAYER_RG12_PACKED : PFNC_BAYER_RG12, PFNC_RGB8, RGB8_BYTES_PER_PIXEL,
          "Failed to convert RGB8");
}

void BayerConverter::ConvertBayerRG12ToRGB12(std::uint8_t const* src, std::uint8_t* dst, std::size_t width,
                                             std::size_t height, bool packed) {
  // For an RGB12 target, packed selects the PFNC packing instead. The same flag therefore means a
  // different source layout here than in ConvertBayerRG12ToRGB8.
  Convert(src, dst, width, height, packed ? RG12_PACKED_BYTES_PER_PIXEL : RG12_BYTES_PER_PIXEL,
          packed ? PFNC_BAYER_RG12P : PFNC_BAYER_RG12, PFNC_RGB12, RGB12_BYTES_PER_PIXEL,
          "Failed to convert RGB12");
}

}  // namespace pelno::camera
