#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ArenaApi.h"
#include "pixelFormats.h"

namespace ArenaPixels {

// An image whose pixels are its own copy in memory.
class MemoryImage final : public Arena::IImage {
 public:
  struct Properties {
    std::size_t width = 0;
    std::size_t height = 0;
    uint64_t pixelFormat = 0;
    uint64_t frameId = 0;
    uint64_t timestampNs = 0;
    bool incomplete = false;
    bool hasImageData = true;
  };
  // sizeFilled may be below data.size(): the buffer is zero-padded past what was filled.
  MemoryImage(Properties const& properties, PixelBytes data, std::size_t sizeFilled);
  MemoryImage(Properties const& properties, std::vector<uint8_t> const& data, std::size_t sizeFilled)
      : MemoryImage(properties, PixelBytes(data.begin(), data.end()), sizeFilled) {}
  ~MemoryImage() override = default;

  uint8_t const* GetData() override { return data.data(); }
  std::size_t GetSizeFilled() override { return sizeFilled; }
  std::size_t GetSizeOfBuffer() override { return data.size(); }
  uint64_t GetFrameId() override { return properties.frameId; }
  bool HasImageData() override { return properties.hasImageData; }
  bool IsIncomplete() override { return properties.incomplete; }
  Arena::IImage* AsImage() override { return this; }
  std::size_t GetWidth() override { return properties.width; }
  std::size_t GetHeight() override { return properties.height; }
  uint64_t GetPixelFormat() override { return properties.pixelFormat; }
  // The layout's, or for a format not of ours the bit count its PFNC code carries.
  std::size_t GetBitsPerPixel() override;
  uint64_t GetTimestamp() override { return properties.timestampNs; }
  uint64_t GetTimestampNs() override { return properties.timestampNs; }

 private:
  Properties properties;
  PixelBytes data;
  std::size_t sizeFilled;
};

// What the image factories make, checked as the vendor's factory checks; bad
// arguments throw GenICam::InvalidArgumentException.
// An image of the bytes given, zero-padded when they are fewer than the image needs.
std::unique_ptr<MemoryImage> ImageOfBytes(uint8_t const* data, std::size_t size, std::size_t width, std::size_t height,
                                          uint64_t pixelFormat);
// The image in another layout: demosaiced to RGB, rescaled, or copied.
std::unique_ptr<MemoryImage> ConvertedImage(Arena::IImage* source, uint64_t pixelFormat);
// The same pixels into destination, which holds size bytes; returns the bytes written.
std::size_t ConvertImageInto(Arena::IImage* source, uint64_t pixelFormat, uint8_t* destination, std::size_t size);

}  // namespace ArenaPixels
