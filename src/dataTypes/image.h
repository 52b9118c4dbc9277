#pragma once

#include <memory>

#include "pelno/sdk/image.h"

namespace pelno::utilities {
class BufferPool;
}

namespace pelno::data {

class Image : public pelno::sdk::IImage {
 public:
  Image();
  ~Image() override;

  uint32_t GetWidth() const override { return metaData.width; }
  uint32_t GetHeight() const override { return metaData.height; }
  pelno::sdk::PixelFormat GetPixelFormat() const override { return metaData.pixelFormat; }
  std::vector<uint8_t> const& GetPixelData() const override { return pixelData; }
  pelno::sdk::ImageMetaData const& GetMetaData() const override { return metaData; }
  std::vector<uint8_t> Serialize() const override;
  void Deserialize(std::vector<uint8_t> const& data) override;
  void Deserialize(uint8_t const* data, size_t size) override;
  void SaveAsJpeg(std::wstring const& path, int quality, bool chromaSubsampling) const override;

  void SetMetaData(pelno::sdk::ImageMetaData const& newMetaData);
  void SetPixelData(uint8_t const* data, size_t size);
  // Takes the buffer over, without a copy.
  void SetPixelData(std::vector<uint8_t>&& pixels);
  // The pixel bytes, moved out; the image keeps none.
  std::vector<uint8_t> TakePixelData();
  // The pixel buffer goes back to `pool` when the image is released, and so does a
  // buffer taken from it and handed back through ReturnBuffer.
  void ReturnBufferTo(std::shared_ptr<pelno::utilities::BufferPool> pool);
  void ReturnBuffer(std::vector<uint8_t>&& buffer) const;
  void ThrowIfEmpty() const;
  void CheckBufferValidity(uint8_t const* data, size_t const& size) const;
  void InterpretSerializedData(uint8_t const* data, size_t const& size);

  static constexpr size_t HEADER_SIZE = 64;
  static constexpr uint8_t FORMAT_VERSION = 1;

 private:
  pelno::sdk::ImageMetaData metaData;
  std::vector<uint8_t> pixelData;
  std::shared_ptr<pelno::utilities::BufferPool> bufferPool;
};

}  // namespace pelno::data
