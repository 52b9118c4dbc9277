#include "aravisImage.h"

#include <algorithm>
#include <utility>

namespace ArenaAravis {

namespace {

// A buffer whose first part holds an image and its layout. aravis warns at each
// question about the layout of a frame that came without one.
bool HasImagePart(ArvBuffer* buffer) {
  if (arv_buffer_get_n_parts(buffer) == 0) return false;
  ArvBufferPartDataType const type = arv_buffer_get_part_data_type(buffer, 0);
  return type >= ARV_BUFFER_PART_DATA_TYPE_2D_IMAGE && type <= ARV_BUFFER_PART_DATA_TYPE_CONFIDENCE_MAP;
}

}  // namespace

AravisImage::AravisImage(ArvBuffer* buffer, uint64_t streamGeneration) : buffer(buffer), generation(streamGeneration) {
  std::size_t allocated = 0;
  auto const* whole = static_cast<uint8_t const*>(arv_buffer_get_data(buffer, &allocated));
  sizeOfBuffer = allocated;
  frameId = arv_buffer_get_frame_id(buffer);
  timestampNs = arv_buffer_get_timestamp(buffer);
  // Anything short of success (missing packets, a timeout, a size mismatch, an abort) is incomplete.
  incomplete = arv_buffer_get_status(buffer) != ARV_BUFFER_STATUS_SUCCESS;
  ArvBufferPayloadType const payload = arv_buffer_get_payload_type(buffer);
  hasImageData = payload == ARV_BUFFER_PAYLOAD_TYPE_IMAGE || payload == ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA ||
                 payload == ARV_BUFFER_PAYLOAD_TYPE_MULTIPART;
  // An incomplete frame's layout may never have arrived; the driver drops it unread.
  if (hasImageData && !incomplete && HasImagePart(buffer)) {
    std::size_t size = 0;
    data = static_cast<uint8_t const*>(arv_buffer_get_image_data(buffer, &size));
    sizeFilled = size;
    width = static_cast<std::size_t>(std::max(arv_buffer_get_image_width(buffer), 0));
    height = static_cast<std::size_t>(std::max(arv_buffer_get_image_height(buffer), 0));
    pixelFormat = arv_buffer_get_image_pixel_format(buffer);
  }
  if (data == nullptr) {
    data = whole;
    sizeFilled = 0;
  }
}

AravisImage::~AravisImage() {
  if (buffer != nullptr) g_object_unref(buffer);
}

ArvBuffer* AravisImage::Release() { return std::exchange(buffer, nullptr); }

std::size_t AravisImage::GetBitsPerPixel() { return ARV_PIXEL_FORMAT_BIT_PER_PIXEL(pixelFormat); }

}  // namespace ArenaAravis
