#include "pelno_ros2/conversions.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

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

uint32_t rowStep(uint64_t bytesPerPixel, uint32_t width) {
  uint64_t const step = bytesPerPixel * width;
  if (step > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Image row too long for one message");
  return static_cast<uint32_t>(step);
}

// The camera's BayerRG12Packed: two pixels in three bytes, the high eight bits of each in
// the outer bytes and both low nibbles in the middle one, first pixel in the low nibble.
// Pairs run on across row ends. Out: little-endian 16-bit words, as BayerRG12.
void unpackBayer12(std::vector<uint8_t> const& packed, size_t pixels, std::vector<uint8_t>& out) {
  // width below 2^31 (checked by the step) keeps this sum from overflowing.
  if (packed.size() < pixels + (pixels + 1) / 2) {
    throw std::runtime_error("BayerRG12packed image holds fewer pixel bytes than its size needs");
  }
  out.resize(pixels * 2);
  uint8_t const* in = packed.data();
  uint8_t* word = out.data();
  for (size_t i = 0; i < pixels; ++i, word += 2) {
    uint8_t const* group = in + (i / 2) * 3;
    unsigned const value = i % 2 == 0 ? (group[0] << 4) | (group[1] & 0x0F) : (group[2] << 4) | (group[1] >> 4);
    word[0] = static_cast<uint8_t>(value);
    word[1] = static_cast<uint8_t>(value >> 8);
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
  sensor_msgs::PointCloud2Modifier modifier(*message);
  using sensor_msgs::msg::PointField;
  modifier.setPointCloud2Fields(7, "x", 1, PointField::FLOAT32, "y", 1, PointField::FLOAT32, "z", 1,
                                PointField::FLOAT32, "intensity", 1, PointField::FLOAT32, "ambient", 1,
                                PointField::UINT16, "distance", 1, PointField::FLOAT32, "confidence", 1,
                                PointField::FLOAT32);
  modifier.resize(n);

  uint8_t* point = message->data.data();
  for (size_t i = 0; i < n; ++i, point += POINT_STEP) {
    float const d = distances[i];
    if (d >= 0.0f) {
      put(point, X_OFFSET, xs[i] / 1000.0f);
      put(point, Y_OFFSET, ys[i] / 1000.0f);
      put(point, Z_OFFSET, zs[i] / 1000.0f);
      put(point, INTENSITY_OFFSET, reflectivities[i]);
      put(point, DISTANCE_OFFSET, d / 1000.0f);
      put(point, CONFIDENCE_OFFSET, confidences[i]);
    } else {
      for (size_t offset : {X_OFFSET, Y_OFFSET, Z_OFFSET, INTENSITY_OFFSET, DISTANCE_OFFSET, CONFIDENCE_OFFSET}) {
        put(point, offset, QUIET_NAN_BITS);
      }
    }
    put(point, AMBIENT_OFFSET, ambients[i]);
  }
  return message;
}

std::shared_ptr<sensor_msgs::msg::Image> convertImage(std::unique_ptr<pelno::sdk::IImage> image,
                                                      const std::string& frameId) {
  if (!image) return nullptr;
  auto message = std::make_shared<sensor_msgs::msg::Image>();
  message->header.stamp = toStamp(image->GetMetaData().cameraTimestampUs);
  message->header.frame_id = frameId;
  message->height = image->GetHeight();
  message->width = image->GetWidth();
  message->is_bigendian = 0;

  namespace encodings = sensor_msgs::image_encodings;
  auto const& pixels = image->GetPixelData();
  char const* formatName = nullptr;
  switch (image->GetPixelFormat()) {
    case pelno::sdk::BayerRG8:
      formatName = "BayerRG8";
      message->encoding = encodings::BAYER_RGGB8;
      message->step = rowStep(1, message->width);
      break;
    case pelno::sdk::BayerRG12:
      formatName = "BayerRG12";
      message->encoding = encodings::BAYER_RGGB16;
      message->step = rowStep(2, message->width);
      break;
    case pelno::sdk::BayerRG12packed:
      // Published unpacked: no ROS encoding describes the packed layout.
      message->encoding = encodings::BAYER_RGGB16;
      message->step = rowStep(2, message->width);
      unpackBayer12(pixels, static_cast<size_t>(message->width) * message->height, message->data);
      return message;
    case pelno::sdk::RGB8:
      formatName = "RGB8";
      message->encoding = encodings::RGB8;
      message->step = rowStep(3, message->width);
      break;
    case pelno::sdk::RGB12:
      formatName = "RGB12";
      message->encoding = encodings::RGB16;
      message->step = rowStep(6, message->width);
      break;
    default: throw std::runtime_error("Unsupported pixel format");
  }
  // Readers take step x height bytes on trust; a shorter buffer would have them read past it.
  if (pixels.size() < static_cast<uint64_t>(message->step) * message->height) {
    throw std::runtime_error(std::string(formatName) + " image holds fewer pixel bytes than its size needs");
  }
  message->data.assign(pixels.begin(), pixels.end());
  return message;
}

}  // namespace pelno_ros2::utils
