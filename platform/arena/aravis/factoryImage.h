/*
 * Holds an image built on the host, owning its pixel bytes in a vector and reporting the size,
 * format and timing it was given. It always reports image data and never reports itself
 * incomplete, and its buffer size is the vector's length, not the filled size.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "ArenaApi.h"

namespace ArenaAravis {

// An image made by the image factory: its own copy of the pixels.
class FactoryImage final : public Arena::IImage {
 public:
  struct Properties {
    std::size_t width = 0;
    std::size_t height = 0;
    uint64_t pixelFormat = 0;
    unsigned bitsPerPixel = 0;
    uint64_t frameId = 0;
    uint64_t timestampNs = 0;
  };
  // sizeFilled may be below data.size(): the buffer is zero-padded past what was filled.
  FactoryImage(Properties const& properties, std::vector<uint8_t> data, std::size_t sizeFilled)
      : properties(properties), data(std::move(data)), sizeFilled(sizeFilled) {}
  ~FactoryImage() override = default;

  uint8_t const* GetData() override { return data.data(); }
  std::size_t GetSizeFilled() override { return sizeFilled; }
  // With 1000 bytes of data and sizeFilled 960, this returns 1000 and GetSizeFilled returns 960.
  std::size_t GetSizeOfBuffer() override { return data.size(); }
  uint64_t GetFrameId() override { return properties.frameId; }
  bool HasImageData() override { return true; }
  bool IsIncomplete() override { return false; }
  Arena::IImage* AsImage() override { return this; }
  std::size_t GetWidth() override { return properties.width; }
  std::size_t GetHeight() override { return properties.height; }
  uint64_t GetPixelFormat() override { return properties.pixelFormat; }
  // Returned as given in Properties, not derived from the pixel format.
  std::size_t GetBitsPerPixel() override { return properties.bitsPerPixel; }
  uint64_t GetTimestamp() override { return properties.timestampNs; }
  uint64_t GetTimestampNs() override { return properties.timestampNs; }

 private:
  Properties properties;
  std::vector<uint8_t> data;
  std::size_t sizeFilled;
};

}  // namespace ArenaAravis
