// libFuzzer target: arbitrary bytes into the image deserializer. Anything accepted
// with pixels must serialize back to an image that reads the same (a header-only
// image is accepted but holds no data to serialize); anything refused must be
// refused with the image-data error and leave the image empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  auto image = pelno::sdk::CreateImage();
  try {
    image->Deserialize(data, size);
  } catch (pelno::sdk::Exception const& e) {
    if (e.GetType() != 14 || !image->GetPixelData().empty()) std::abort();
    return 0;
  }
  if (image->GetPixelData().empty()) {
    try {
      (void)image->Serialize();
    } catch (pelno::sdk::Exception const& e) {
      if (e.GetType() != 14) std::abort();
      return 0;
    }
    std::abort();
  }
  std::vector<uint8_t> const serialized = image->Serialize();
  auto again = pelno::sdk::CreateImage();
  again->Deserialize(serialized);
  if (again->GetWidth() != image->GetWidth() || again->GetHeight() != image->GetHeight() ||
      again->GetPixelFormat() != image->GetPixelFormat() || again->GetPixelData() != image->GetPixelData()) {
    std::abort();
  }
  return 0;
}
