#include "pelno_ros2/conversions.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

#include "builtin_interfaces/msg/time.hpp"
#include "sensor_msgs/image_encodings.hpp"
#include "sensor_msgs/msg/point_field.hpp"
#include "sensor_msgs/point_cloud2_iterator.hpp"

namespace pelno_ros2::utils {

namespace {

constexpr uint32_t POINT_STEP = 26;
// Field offsets of the packed point record; the modifier lays the fields out the same way.
constexpr size_t X_OFFSET = 0;
constexpr size_t Y_OFFSET = 4;
constexpr size_t Z_OFFSET = 8;
constexpr size_t INTENSITY_OFFSET = 12;
constexpr size_t AMBIENT_OFFSET = 16;
constexpr size_t DISTANCE_OFFSET = 18;
constexpr size_t CONFIDENCE_OFFSET = 22;
constexpr uint32_t QUIET_NAN_BITS = 0x7FC00000;

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;
// The largest stamp a message can carry: its seconds are a signed 32-bit count.
constexpr int64_t MAX_MESSAGE_STAMP_NS =
    static_cast<int64_t>(std::numeric_limits<int32_t>::max()) * NANOSECONDS_PER_SECOND + NANOSECONDS_PER_SECOND - 1;

// Beyond 2038 the rclcpp conversion would wrap the seconds; hold at the maximum instead.
builtin_interfaces::msg::Time toStamp(uint64_t timestampUs) {
  rclcpp::Time const time = sdkTimeToRos(timestampUs);
  if (time.nanoseconds() <= MAX_MESSAGE_STAMP_NS) return time;
  builtin_interfaces::msg::Time stamp;
  stamp.sec = std::numeric_limits<int32_t>::max();
  stamp.nanosec = static_cast<uint32_t>(NANOSECONDS_PER_SECOND - 1);
  return stamp;
}

// Unaligned store: most fields of the packed record are not 4-byte aligned.
template <typename T>
void put(uint8_t* point, size_t offset, T value) {
  std::memcpy(point + offset, &value, sizeof value);
}

// The columns of one cloud as plain pointers, passed by value: the loops store
// through byte pointers, which may alias anything, so pointers read from a vector
// or through a reference would be fetched again for every point.
struct Columns {
  float const* x;
  float const* y;
  float const* z;
  float const* distance;
  float const* reflectivity;
  uint16_t const* ambient;
  float const* confidence;
};

// Points [first, last), one at a time: the tail the vector loop leaves, and every
// point where there is no vector loop. Millimetres become metres by a true division:
// a multiplication by 0.001 would round some values differently.
void writePoints(Columns const c, size_t first, size_t last, uint8_t* const out) {
  uint8_t* point = out + first * POINT_STEP;
  for (size_t i = first; i < last; ++i, point += POINT_STEP) {
    float const d = c.distance[i];
    if (d >= 0.0f) {  // false for NaN
      put(point, X_OFFSET, c.x[i] / 1000.0f);
      put(point, Y_OFFSET, c.y[i] / 1000.0f);
      put(point, Z_OFFSET, c.z[i] / 1000.0f);
      put(point, INTENSITY_OFFSET, c.reflectivity[i]);
      put(point, DISTANCE_OFFSET, d / 1000.0f);
      put(point, CONFIDENCE_OFFSET, c.confidence[i]);
    } else {
      for (size_t offset : {X_OFFSET, Y_OFFSET, Z_OFFSET, INTENSITY_OFFSET, DISTANCE_OFFSET, CONFIDENCE_OFFSET}) {
        put(point, offset, QUIET_NAN_BITS);
      }
    }
    put(point, AMBIENT_OFFSET, c.ambient[i]);
  }
}

#if defined(__SSE2__)
// Four points a round with SSE2, which every x86-64 has: the divisions run four
// wide with the same IEEE results as one at a time, invalid points are masked to
// NaN, and each point is written with two 16-byte stores: x, y, z, intensity
// (transposed), then ambient, distance, confidence and six bytes that the next
// point's first store overwrites. So the last point is always left to writePoints.
// Returns how many points it wrote.
size_t writePointsFourWide(Columns const c, size_t n, uint8_t* out) {
  __m128 const thousand = _mm_set1_ps(1000.0f);
  __m128 const nan = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(QUIET_NAN_BITS)));
  __m128 const zero = _mm_setzero_ps();
  auto const store = [](uint8_t* at, __m128i value) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value); };
  size_t i = 0;
  for (; i + 4 < n; i += 4, out += 4 * POINT_STEP) {
    __m128 const d = _mm_loadu_ps(c.distance + i);
    __m128 const valid = _mm_cmpge_ps(d, zero);  // an ordered compare: false for NaN
    __m128 const nanWhereInvalid = _mm_andnot_ps(valid, nan);
    auto const orNan = [&](__m128 value) { return _mm_or_ps(_mm_and_ps(valid, value), nanWhereInvalid); };
    __m128 head0 = orNan(_mm_div_ps(_mm_loadu_ps(c.x + i), thousand));
    __m128 head1 = orNan(_mm_div_ps(_mm_loadu_ps(c.y + i), thousand));
    __m128 head2 = orNan(_mm_div_ps(_mm_loadu_ps(c.z + i), thousand));
    __m128 head3 = orNan(_mm_loadu_ps(c.reflectivity + i));
    _MM_TRANSPOSE4_PS(head0, head1, head2, head3);
    __m128 const distance = orNan(_mm_div_ps(d, thousand));
    __m128 const confidence = orNan(_mm_loadu_ps(c.confidence + i));
    // Distance and confidence of a point side by side, moved to byte 2, ambient before them.
    __m128i const pairs01 = _mm_castps_si128(_mm_unpacklo_ps(distance, confidence));
    __m128i const pairs23 = _mm_castps_si128(_mm_unpackhi_ps(distance, confidence));
    __m128i const tail0 = _mm_insert_epi16(_mm_slli_si128(pairs01, 2), c.ambient[i], 0);
    __m128i const tail1 = _mm_insert_epi16(_mm_srli_si128(pairs01, 6), c.ambient[i + 1], 0);
    __m128i const tail2 = _mm_insert_epi16(_mm_slli_si128(pairs23, 2), c.ambient[i + 2], 0);
    __m128i const tail3 = _mm_insert_epi16(_mm_srli_si128(pairs23, 6), c.ambient[i + 3], 0);
    store(out, _mm_castps_si128(head0));
    store(out + AMBIENT_OFFSET, tail0);
    store(out + POINT_STEP, _mm_castps_si128(head1));
    store(out + POINT_STEP + AMBIENT_OFFSET, tail1);
    store(out + 2 * POINT_STEP, _mm_castps_si128(head2));
    store(out + 2 * POINT_STEP + AMBIENT_OFFSET, tail2);
    store(out + 3 * POINT_STEP, _mm_castps_si128(head3));
    store(out + 3 * POINT_STEP + AMBIENT_OFFSET, tail3);
  }
  return i;
}
#endif

// Laid out once by the modifier: building the fields for every line cost more
// than a line's worth of point conversion at sensor line rates.
std::vector<sensor_msgs::msg::PointField> const& pointFields() {
  static std::vector<sensor_msgs::msg::PointField> const fields = [] {
    sensor_msgs::msg::PointCloud2 layout;
    sensor_msgs::PointCloud2Modifier modifier(layout);
    using sensor_msgs::msg::PointField;
    modifier.setPointCloud2Fields(7, "x", 1, PointField::FLOAT32, "y", 1, PointField::FLOAT32, "z", 1,
                                  PointField::FLOAT32, "intensity", 1, PointField::FLOAT32, "ambient", 1,
                                  PointField::UINT16, "distance", 1, PointField::FLOAT32, "confidence", 1,
                                  PointField::FLOAT32);
    if (layout.point_step != POINT_STEP) throw std::logic_error("Point record layout out of step with its fields");
    return layout.fields;
  }();
  return fields;
}

uint32_t rowStep(uint64_t bytesPerPixel, uint32_t width) {
  uint64_t const step = bytesPerPixel * width;
  if (step > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Image row too long for one message");
  return static_cast<uint32_t>(step);
}

// The camera's BayerRG12Packed: two pixels in three bytes, the high eight bits of each in
// the outer bytes and both low nibbles in the middle one, first pixel in the low nibble.
// Pairs run on across row ends. Out, in the same buffer: little-endian 16-bit words, as
// BayerRG12. From the last pair back, each pair's four bytes land at or after the three
// it was read from, so no pair still to come is overwritten.
void unpackBayer12InPlace(std::vector<uint8_t>& pixels, size_t count) {
  pixels.resize(count * 2);
  uint8_t* const bytes = pixels.data();
  auto const put = [bytes](size_t pixel, unsigned value) {
    bytes[2 * pixel] = static_cast<uint8_t>(value);
    bytes[2 * pixel + 1] = static_cast<uint8_t>(value >> 8);
  };
  size_t pair = count / 2;
  // A last pixel without a partner has its half group.
  if (count % 2 != 0) put(count - 1, (unsigned{bytes[pair * 3]} << 4) | (bytes[pair * 3 + 1] & 0x0F));
  while (pair-- > 0) {
    uint8_t const* const group = bytes + pair * 3;
    unsigned const high0 = group[0];
    unsigned const low = group[1];
    unsigned const high1 = group[2];
    put(2 * pair, (high0 << 4) | (low & 0x0F));
    put(2 * pair + 1, (high1 << 4) | (low >> 4));
  }
}

}  // namespace

rclcpp::Time sdkTimeToRos(uint64_t timestampUs) {
  constexpr uint64_t maxUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
  int64_t const nanoseconds =
      timestampUs > maxUs ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(timestampUs * 1000);
  return rclcpp::Time(nanoseconds, RCL_ROS_TIME);
}

std::shared_ptr<sensor_msgs::msg::PointCloud2> convertPointCloud(std::unique_ptr<pelno::sdk::IPointCloud> cloud,
                                                                 const std::string& frameId, uint64_t stampUs) {
  if (!cloud) return nullptr;
  auto message = std::make_shared<sensor_msgs::msg::PointCloud2>();
  auto const& metaData = cloud->GetMetaData();
  message->header.stamp = toStamp(stampUs != 0 ? stampUs : metaData.lineTimestampUs);
  message->header.frame_id = frameId;

  auto const& xs = cloud->GetXMm();
  auto const& ys = cloud->GetYMm();
  auto const& zs = cloud->GetZMm();
  auto const& distances = cloud->GetDistanceMm();
  auto const& reflectivities = cloud->GetReflectivity();
  auto const& ambients = cloud->GetAmbient();
  auto const& confidences = cloud->GetConfidence();
  size_t const n = cloud->GetNrPoints();
  // The loop writes and reads n records unchecked; row_step is a 32-bit count.
  if (n > std::numeric_limits<uint32_t>::max() / POINT_STEP) {
    throw std::runtime_error("Point cloud too large for one message");
  }
  for (size_t size : {xs.size(), ys.size(), zs.size(), distances.size(), reflectivities.size(), ambients.size(),
                      confidences.size()}) {
    if (size < n) throw std::runtime_error("Point cloud column shorter than its point count");
  }

  message->height = 1;
  message->width = static_cast<uint32_t>(n);
  message->is_bigendian = false;
  message->is_dense = false;
  message->fields = pointFields();
  message->point_step = POINT_STEP;
  message->row_step = static_cast<uint32_t>(n) * POINT_STEP;
  message->data.resize(n * POINT_STEP);

  Columns const columns{xs.data(),       ys.data(),         zs.data(), distances.data(), reflectivities.data(),
                        ambients.data(), confidences.data()};
  size_t written = 0;
#if defined(__SSE2__)
  written = writePointsFourWide(columns, n, message->data.data());
#endif
  writePoints(columns, written, n, message->data.data());
  return message;
}

std::shared_ptr<sensor_msgs::msg::Image> convertImage(std::unique_ptr<pelno::sdk::IImage> image,
                                                      const std::string& frameId) {
  if (!image) return nullptr;
  auto message = std::make_shared<sensor_msgs::msg::Image>();
  convertImageInto(*image, frameId, *message);
  return message;
}

void convertImageInto(pelno::sdk::IImage& image, const std::string& frameId, sensor_msgs::msg::Image& message) {
  message.header.stamp = toStamp(image.GetMetaData().cameraTimestampUs);
  message.header.frame_id = frameId;
  message.height = image.GetHeight();
  message.width = image.GetWidth();
  message.is_bigendian = 0;

  namespace encodings = sensor_msgs::image_encodings;
  uint64_t const pixels = static_cast<uint64_t>(message.width) * message.height;
  char const* formatName = nullptr;
  uint64_t needed = 0;
  switch (image.GetPixelFormat()) {
    case pelno::sdk::BayerRG8:
      formatName = "BayerRG8";
      message.encoding = encodings::BAYER_RGGB8;
      message.step = rowStep(1, message.width);
      break;
    case pelno::sdk::BayerRG12:
      formatName = "BayerRG12";
      message.encoding = encodings::BAYER_RGGB16;
      message.step = rowStep(2, message.width);
      break;
    case pelno::sdk::BayerRG12packed:
      // Published unpacked: no ROS encoding describes the packed layout.
      formatName = "BayerRG12packed";
      message.encoding = encodings::BAYER_RGGB16;
      message.step = rowStep(2, message.width);
      // width below 2^31 (checked by the step) keeps this sum from overflowing.
      needed = pixels + (pixels + 1) / 2;
      break;
    case pelno::sdk::RGB8:
      formatName = "RGB8";
      message.encoding = encodings::RGB8;
      message.step = rowStep(3, message.width);
      break;
    case pelno::sdk::RGB12:
      formatName = "RGB12";
      message.encoding = encodings::RGB16;
      message.step = rowStep(6, message.width);
      break;
    default: throw std::runtime_error("Unsupported pixel format");
  }
  // Readers take step x height bytes on trust; a shorter buffer would have them read past it.
  if (needed == 0) needed = static_cast<uint64_t>(message.step) * message.height;
  if (image.GetPixelData().size() < needed) {
    throw std::runtime_error(std::string(formatName) + " image holds fewer pixel bytes than its size needs");
  }
  message.data = pelno::sdk::TakePixelData(image);
  if (image.GetPixelFormat() == pelno::sdk::BayerRG12packed) unpackBayer12InPlace(message.data, pixels);
}

}  // namespace pelno_ros2::utils
