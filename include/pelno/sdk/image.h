#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

// Layout of an image's pixel bytes; 0 marks a camera format without a name here.
enum PixelFormat : uint8_t {
  BayerRG8 = 1,         // RGGB mosaic, 8 bits per pixel
  BayerRG12 = 2,        // RGGB mosaic, 12 bits in a little-endian 16-bit word
  BayerRG12packed = 3,  // RGGB mosaic, two 12-bit pixels in three bytes
  RGB8 = 4,             // R, G, B bytes
  RGB12 = 5,            // R, G, B, each 12 bits in a little-endian 16-bit word
};

struct ImageMetaData {
  uint64_t cameraTimestampUs;
  uint64_t hostTimestampUs;  // since the Unix epoch
  uint32_t frameId;
  uint32_t width;
  uint32_t height;
  PixelFormat pixelFormat;
};

class PELNO_SDK_API IImage {
 public:
  virtual ~IImage();

  virtual uint32_t GetWidth() const = 0;
  virtual uint32_t GetHeight() const = 0;
  virtual PixelFormat GetPixelFormat() const = 0;
  virtual std::vector<uint8_t> const& GetPixelData() const = 0;
  virtual ImageMetaData const& GetMetaData() const = 0;
  // The serialized image: a 64-byte header followed by the pixel bytes.
  virtual std::vector<uint8_t> Serialize() const = 0;
  // Replace the content from serialized bytes; on failure the image is unchanged.
  virtual void Deserialize(std::vector<uint8_t> const& data) = 0;
  virtual void Deserialize(uint8_t const* data, size_t size) = 0;
  // quality 1 to 100; chromaSubsampling true for 4:2:0, false for 4:4:4.
  virtual void SaveAsJpeg(std::wstring const& path, int quality, bool chromaSubsampling) const = 0;
};

// An empty image, to be filled by Deserialize.
PELNO_SDK_API std::unique_ptr<IImage> CreateImage();

// Moves the pixel bytes out of an image made by the SDK, without copying them; the
// image is left without pixel bytes. Those of an image of another kind are copied.
PELNO_SDK_API std::vector<uint8_t> TakePixelData(IImage& image);
// Hands back a buffer taken from an image, once nothing needs its bytes any more:
// the camera that made the image fills it with a later frame instead of a new
// buffer. The image is not changed; a buffer of an image of another kind is freed.
PELNO_SDK_API void ReturnPixelBuffer(IImage& image, std::vector<uint8_t>&& buffer);

}  // namespace pelno::sdk
