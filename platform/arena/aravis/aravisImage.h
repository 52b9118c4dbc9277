#pragma once

#include <arv.h>

#include "ArenaApi.h"

namespace ArenaAravis {

// A filled stream buffer handed to the camera code until it is requeued. Holds the
// buffer's reference: the destructor frees a buffer that never went back to its stream.
class AravisImage final : public Arena::IImage {
 public:
  // Takes over the reference of a buffer popped from the stream of that generation.
  AravisImage(ArvBuffer* buffer, uint64_t streamGeneration);
  ~AravisImage() override;
  AravisImage(AravisImage const&) = delete;
  AravisImage& operator=(AravisImage const&) = delete;

  uint64_t StreamGeneration() const { return generation; }
  // Gives the buffer's reference back, to push it into its stream.
  ArvBuffer* Release();

  uint8_t const* GetData() override { return data; }
  std::size_t GetSizeFilled() override { return sizeFilled; }
  std::size_t GetSizeOfBuffer() override { return sizeOfBuffer; }
  uint64_t GetFrameId() override { return frameId; }
  bool HasImageData() override { return hasImageData; }
  bool IsIncomplete() override { return incomplete; }
  Arena::IImage* AsImage() override { return this; }
  std::size_t GetWidth() override { return width; }
  std::size_t GetHeight() override { return height; }
  uint64_t GetPixelFormat() override { return pixelFormat; }
  std::size_t GetBitsPerPixel() override;
  uint64_t GetTimestamp() override { return timestampNs; }
  uint64_t GetTimestampNs() override { return timestampNs; }

 private:
  ArvBuffer* buffer;
  uint64_t const generation;
  uint8_t const* data = nullptr;
  std::size_t sizeFilled = 0;
  std::size_t sizeOfBuffer = 0;
  uint64_t frameId = 0;
  bool hasImageData = false;
  bool incomplete = true;
  std::size_t width = 0;
  std::size_t height = 0;
  uint64_t pixelFormat = 0;
  uint64_t timestampNs = 0;
};

}  // namespace ArenaAravis
