/*
 * Tests the ROS 2 bridge that turns SDK point clouds and images into sensor_msgs messages. A cloud
 * is built by serializing columns with PointCloudPayload and deserializing them into an SDK cloud.
 * convertPointCloud packs each point into a 26-byte record of seven fields, scales lengths from
 * millimetres to metres, and writes the NaN pattern for points whose distance is negative or NaN;
 * a one-point-at-a-time reference loop checks those records byte for byte. Hand-written
 * IPointCloud and IImage subclasses supply inputs that check the refusals and the error messages.
 * Other tests cover image encodings and steps, unpacking of BayerRG12packed, pixels moved without
 * a copy, and timestamps converted from microseconds that saturate at the largest value a message
 * can hold.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dataTypes/image.h"
#include "pelno/sdk/image.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno_ros2/conversions.hpp"
#include "sensor_msgs/msg/point_field.hpp"
#include "support/pointCloudPayload.h"

using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;
using pelno_ros2::utils::convertImage;
using pelno_ros2::utils::convertPointCloud;
using pelno_ros2::utils::sdkTimeToRos;

namespace {

// The quiet NaN bit pattern. Tests compare it as uint32_t because a NaN never compares equal as a
// float.
constexpr uint32_t NAN_BITS = 0x7FC00000;

// Goes through Build and Deserialize, so the cloud reaches the bridge the same way a received
// payload would.
std::unique_ptr<pelno::sdk::IPointCloud> MakeCloud(PointCloudColumns columns, uint64_t lineTimestampUs = 0) {
  PointCloudPayload payload;
  payload.columns = std::move(columns);
  payload.metaData.lineTimestampUs = lineTimestampUs;
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(payload.Build());
  return cloud;
}

// Besides the three given columns, point i gets y = -250(i + 1) mm, z = 125(i + 1) mm, ambient
// 1000 + i and confidence 0.5 + i. Point 0 therefore has y -0.25 m, z 0.125 m, ambient 1000 and
// confidence 0.5.
PointCloudColumns Points(std::vector<float> xMm, std::vector<float> distanceMm, std::vector<float> reflectivity) {
  PointCloudColumns c;
  size_t const n = xMm.size();
  c.xMm = std::move(xMm);
  c.distanceMm = std::move(distanceMm);
  c.reflectivity = std::move(reflectivity);
  for (size_t i = 0; i < n; ++i) {
    c.yMm.push_back(-250.0f * static_cast<float>(i + 1));
    c.zMm.push_back(125.0f * static_cast<float>(i + 1));
    c.ambient.push_back(static_cast<uint16_t>(1000 + i));
    c.confidence.push_back(0.5f + static_cast<float>(i));
  }
  return c;
}

template <typename T>
T Field(sensor_msgs::msg::PointCloud2 const& cloud, size_t point, size_t offset) {
  T value;
  // memcpy because fields sit at offsets such as 18 and 22 inside 26-byte records, which are not
  // aligned for float.
  std::memcpy(&value, cloud.data.data() + point * cloud.point_step + offset, sizeof value);
  return value;
}

TEST(ConvertPointCloud, EmptyCloudHasTheLayoutAndNoData) {
  auto const message = convertPointCloud(MakeCloud(PointCloudColumns{}), "lidar_frame", 0);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->header.frame_id, "lidar_frame");
  EXPECT_EQ(message->height, 1u);
  EXPECT_EQ(message->width, 0u);
  // Four floats (16 bytes), one uint16 (2 bytes) and two more floats (8 bytes) make 26 with no
  // padding.
  EXPECT_EQ(message->point_step, 26u);
  // row_step is width times point_step, here 0 times 26.
  EXPECT_EQ(message->row_step, 0u);
  EXPECT_TRUE(message->data.empty());
  EXPECT_FALSE(message->is_bigendian);
  // Not dense, since invalid points stay in the cloud as NaN records.
  EXPECT_FALSE(message->is_dense);

  using sensor_msgs::msg::PointField;
  struct Expected {
    char const* name;
    uint32_t offset;
    uint8_t datatype;
  };
  // The offsets follow from the field sizes: ambient at 16 is only 2 bytes long, so distance
  // starts at 18.
  Expected const expected[] = {{"x", 0, PointField::FLOAT32},          {"y", 4, PointField::FLOAT32},
                               {"z", 8, PointField::FLOAT32},          {"intensity", 12, PointField::FLOAT32},
                               {"ambient", 16, PointField::UINT16},    {"distance", 18, PointField::FLOAT32},
                               {"confidence", 22, PointField::FLOAT32}};
  ASSERT_EQ(message->fields.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(message->fields[i].name, expected[i].name);
    EXPECT_EQ(message->fields[i].offset, expected[i].offset);
    EXPECT_EQ(message->fields[i].datatype, expected[i].datatype);
    EXPECT_EQ(message->fields[i].count, 1u);
  }
}

TEST(ConvertPointCloud, ScalesValidPointsAndKeepsInvalidOnesAsNanRecords) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  auto const message = convertPointCloud(
      MakeCloud(Points({1500.0f, -80.0f, 10.0f, 20.0f}, {2000.0f, 0.0f, -1.0f, nan}, {37.0f, 5.0f, 6.0f, 7.0f})), "f",
      1);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->width, 4u);
  // Four points times 26 bytes.
  EXPECT_EQ(message->row_step, 104u);
  ASSERT_EQ(message->data.size(), 104u);

  // The 1500 mm example and a distance of exactly 0, which still counts as valid.
  EXPECT_EQ(Field<float>(*message, 0, 0), 1.5f);
  // Follows from Points for point 0: -250 / 1000 and 125 / 1000.
  EXPECT_EQ(Field<float>(*message, 0, 4), -0.25f);
  EXPECT_EQ(Field<float>(*message, 0, 8), 0.125f);
  EXPECT_EQ(Field<float>(*message, 0, 12), 37.0f);
  EXPECT_EQ(Field<uint16_t>(*message, 0, 16), 1000u);
  EXPECT_EQ(Field<float>(*message, 0, 18), 2.0f);
  EXPECT_EQ(Field<float>(*message, 0, 22), 0.5f);
  // The second point, with x of -80 mm and a distance of exactly 0, keeps its real values.
  EXPECT_EQ(Field<float>(*message, 1, 0), -0.08f);
  EXPECT_EQ(Field<float>(*message, 1, 18), 0.0f);
  EXPECT_EQ(Field<float>(*message, 1, 12), 5.0f);

  // Negative and NaN distances: every float field NaN, ambient still copied.
  for (size_t point : {2u, 3u}) {
    SCOPED_TRACE(point);
    // Every float field of the two invalid points must carry exactly NAN_BITS, whatever NaN the
    // input held.
    for (size_t offset : {0u, 4u, 8u, 12u, 18u, 22u}) EXPECT_EQ(Field<uint32_t>(*message, point, offset), NAN_BITS);
    // Ambient is copied even for invalid points, so points 2 and 3 read 1000 + point.
    EXPECT_EQ(Field<uint16_t>(*message, point, 16), 1000u + point);
  }
}

TEST(ConvertPointCloud, EveryPointLandsAtItsOwnRecord) {
  // 300 points, each field checked against its own column at its own index.
  auto const columns = PointCloudColumns::Sequence(300, 7);
  auto const message = convertPointCloud(MakeCloud(columns), "f", 1);
  ASSERT_TRUE(message);
  ASSERT_EQ(message->data.size(), 300u * 26u);
  for (size_t i = 0; i < columns.Size(); ++i) {
    ASSERT_EQ(Field<float>(*message, i, 0), columns.xMm[i] / 1000.0f) << i;
    ASSERT_EQ(Field<float>(*message, i, 4), columns.yMm[i] / 1000.0f) << i;
    ASSERT_EQ(Field<float>(*message, i, 8), columns.zMm[i] / 1000.0f) << i;
    ASSERT_EQ(Field<float>(*message, i, 12), columns.reflectivity[i]) << i;
    ASSERT_EQ(Field<uint16_t>(*message, i, 16), columns.ambient[i]) << i;
    ASSERT_EQ(Field<float>(*message, i, 18), columns.distanceMm[i] / 1000.0f) << i;
    ASSERT_EQ(Field<float>(*message, i, 22), columns.confidence[i]) << i;
  }
}

// The point loop as it was first written, one point at a time: the reference that
// faster loops must match byte for byte.
std::vector<uint8_t> ReferenceRecords(pelno::sdk::IPointCloud const& cloud) {
  // A distance at or above zero counts as valid, and that includes -0. A NaN fails the comparison
  // and so takes the NaN branch.
  constexpr size_t step = 26;
  size_t const n = cloud.GetNrPoints();
  std::vector<uint8_t> bytes(n * step);
  // The type of value decides how many bytes are written: 4 for a float or for NAN_BITS, 2 for
  // ambient.
  auto put = [](uint8_t* point, size_t offset, auto value) { std::memcpy(point + offset, &value, sizeof value); };
  uint8_t* point = bytes.data();
  for (size_t i = 0; i < n; ++i, point += step) {
    float const d = cloud.GetDistanceMm()[i];
    if (d >= 0.0f) {
      put(point, 0, cloud.GetXMm()[i] / 1000.0f);
      put(point, 4, cloud.GetYMm()[i] / 1000.0f);
      put(point, 8, cloud.GetZMm()[i] / 1000.0f);
      put(point, 12, cloud.GetReflectivity()[i]);
      put(point, 18, d / 1000.0f);
      put(point, 22, cloud.GetConfidence()[i]);
    } else {
      for (size_t offset : {0u, 4u, 8u, 12u, 18u, 22u}) put(point, offset, NAN_BITS);
    }
    // Ambient is written for every point, valid or not.
    put(point, 16, cloud.GetAmbient()[i]);
  }
  return bytes;
}

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Columns of arbitrary bit patterns (half the distances negative or NaN), with the
// values at the edges of float arithmetic in among them.
PointCloudColumns ArbitraryColumns(size_t n, uint32_t seed) {
  // Bit patterns at the edges of float arithmetic, drawn in among the random values.
  static uint32_t const specials[] = {
      0x00000000, 0x80000000,                          // +0, -0 (a distance of -0 counts as valid)
      0x7FC00000, 0xFFC00000, 0x7FC12345, 0x7F800001,  // quiet NaNs, one with a payload, a signalling NaN
      0x7F800000, 0xFF800000,                          // infinities
      0x00000001, 0x807FFFFF, 0x00800000,              // subnormals and the smallest normal
      0x7F7FFFFF, 0x447A0000, 0xBF800000,              // the largest float, 1000, -1
  };
  uint32_t state = seed * 2654435761u + 1u;
  // Xorshift with shifts 13, 17 and 5; each call advances the shared state.
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  auto value = [&] {
    uint32_t const bits = next();
    // When a draw is divisible by 4, one in four, a special value is picked; otherwise a fresh
    // draw is used as raw float bits.
    return FromBits(bits % 4 == 0 ? specials[(bits >> 2) % std::size(specials)] : next());
  };
  PointCloudColumns c;
  for (size_t i = 0; i < n; ++i) {
    c.distanceMm.push_back(value());
    c.xMm.push_back(value());
    c.yMm.push_back(value());
    c.zMm.push_back(value());
    c.reflectivity.push_back(value());
    // Ambient takes the low 16 bits of a draw.
    c.ambient.push_back(static_cast<uint16_t>(next()));
    c.confidence.push_back(value());
  }
  return c;
}

TEST(ConvertPointCloud, RecordsMatchTheReferenceLoopByteForByte) {
  using pelno::test::PointCloudPayload;
  // The same columns are serialized as each point type, so both deserialization paths feed the
  // bridge.
  for (uint8_t type : {PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED}) {
    // Every remainder of a few block widths, and lines as long as the sensor's.
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 33, 63, 65, 1000, 4003}) {
      SCOPED_TRACE(::testing::Message() << "type " << int{type} << ", " << n << " points");
      PointCloudPayload payload;
      payload.pointType = type;
      // The seed differs with both n and the type, so each case gets its own columns.
      payload.columns = ArbitraryColumns(n, static_cast<uint32_t>(n * 2 + type));
      auto const bytes = payload.Build();
      // Two clouds from the same bytes: convertPointCloud takes ownership of one, and the
      // reference loop reads the other.
      auto reference = pelno::sdk::CreatePointCloud();
      reference->Deserialize(bytes);
      auto cloud = pelno::sdk::CreatePointCloud();
      cloud->Deserialize(bytes);

      auto const message = convertPointCloud(std::move(cloud), "f", 1);
      ASSERT_TRUE(message);
      auto const expected = ReferenceRecords(*reference);
      ASSERT_EQ(message->data.size(), expected.size());
      for (size_t i = 0; i < n; ++i) {
        // memcmp per record, so NaN payloads and the sign of zero must match bit for bit, where ==
        // on floats would pass or fail wrongly.
        ASSERT_EQ(0, std::memcmp(message->data.data() + i * 26, expected.data() + i * 26, 26)) << "point " << i;
      }
    }
  }
}

TEST(ConvertPointCloud, EmptyInputGivesEmptyResult) {
  // A null input gives a null message rather than an exception.
  EXPECT_FALSE(convertPointCloud(nullptr, "f", 0));
  EXPECT_FALSE(convertImage(nullptr, "f"));
}

TEST(ConvertPointCloud, GetterExceptionsPassThrough) {
  try {
    // A cloud with nothing deserialized: the exception thrown by its getter reaches the caller
    // unchanged.
    convertPointCloud(pelno::sdk::CreatePointCloud(), "f", 0);
    FAIL() << "no exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "This point cloud is empty");
  }
}

// A cloud from another implementation of the interface, whose columns can disagree
// with its point count.
class InconsistentCloud : public pelno::sdk::IPointCloud {
 public:
  // Every float getter returns the same column of columnLength ones, while GetNrPoints reports
  // points independently of it.
  InconsistentCloud(size_t points, size_t columnLength)
      : points(points), floats(columnLength, 1.0f), ambient(columnLength, 1) {}
  std::vector<float> const& GetXMm() const override { return floats; }
  std::vector<float> const& GetYMm() const override { return floats; }
  std::vector<float> const& GetZMm() const override { return floats; }
  std::vector<float> const& GetDistanceMm() const override { return floats; }
  std::vector<float> const& GetReflectivity() const override { return floats; }
  std::vector<uint16_t> const& GetAmbient() const override { return ambient; }
  std::vector<float> const& GetConfidence() const override { return floats; }
  size_t GetNrPoints() const override { return points; }
  pelno::sdk::PointCloudMetaData const& GetMetaData() const override { return metaData; }
  pelno::sdk::ImuData const& GetImuData() const override { return imu; }
  pelno::sdk::OnboardProbes const& GetOnboardProbes() const override { return probes; }
  std::vector<uint8_t>& Serialize() override { return bytes; }
  void Deserialize(std::vector<uint8_t> const&) override {}
  void Deserialize(uint8_t const*, size_t) override {}

 private:
  size_t points;
  std::vector<float> floats;
  std::vector<uint16_t> ambient;
  pelno::sdk::PointCloudMetaData metaData{};
  pelno::sdk::ImuData imu{};
  pelno::sdk::OnboardProbes probes{};
  std::vector<uint8_t> bytes;
};

TEST(ConvertPointCloud, RefusesCloudsItCannotWriteSafely) {
  struct Case {
    size_t points;
    size_t columnLength;
    char const* error;
  };
  for (auto const& c : {Case{5, 4, "Point cloud column shorter than its point count"},
                        Case{size_t{1} << 28, 0, "Point cloud too large for one message"}}) {
    SCOPED_TRACE(c.error);
    try {
      convertPointCloud(std::make_unique<InconsistentCloud>(c.points, c.columnLength), "f", 0);
      ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// The stamp argument, the cloud's line time, and the expected sec and nanosec of the header.
struct StampCase {
  uint64_t stampArgumentUs;
  uint64_t lineTimestampUs;
  int32_t sec;
  uint32_t nanosec;
};

class PointCloudStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(PointCloudStamp, ComesFromTheArgumentOrTheLineTime) {
  auto const& c = GetParam();
  auto const message =
      convertPointCloud(MakeCloud(Points({1.0f}, {1.0f}, {1.0f}), c.lineTimestampUs), "f", c.stampArgumentUs);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->header.stamp.sec, c.sec);
  EXPECT_EQ(message->header.stamp.nanosec, c.nanosec);
}

constexpr int32_t MAX_SEC = std::numeric_limits<int32_t>::max();

// A stamp argument of 0 falls back to the line time: 1700000000123456 µs gives 1700000000 s and
// 123456 µs, or 123456000 ns. A non-zero argument wins: 42000001 µs gives 42 s and 1000 ns.
// 2147483647999999 µs is exactly MAX_SEC seconds plus 999999 µs; one µs more holds sec at MAX_SEC
// with nanosec 999999999.
INSTANTIATE_TEST_SUITE_P(Stamps, PointCloudStamp,
                         ::testing::Values(StampCase{0, 0, 0, 0}, StampCase{0, 1700000000123456, 1700000000, 123456000},
                                           StampCase{42000001, 1700000000123456, 42, 1000},
                                           // The last stamp a message can carry, then past it: held at the maximum.
                                           StampCase{uint64_t{2147483647999999}, 0, MAX_SEC, 999999000},
                                           StampCase{uint64_t{2147483648000000}, 0, MAX_SEC, 999999999},
                                           StampCase{0, std::numeric_limits<uint64_t>::max(), MAX_SEC, 999999999}));

TEST(SdkTimeToRos, IsRosTimeInNanosecondsAndSaturates) {
  struct Case {
    uint64_t us;
    int64_t ns;
  };
  int64_t const max = std::numeric_limits<int64_t>::max();
  // 9223372036854775 µs times 1000 is still below the int64 maximum of 9223372036854775807. One µs
  // more would pass it, so the result is held at the maximum.
  for (auto const& c :
       {Case{0, 0}, Case{1700000000123456, 1700000000123456000}, Case{9223372036854775, 9223372036854775000},
        Case{9223372036854776, max}, Case{std::numeric_limits<uint64_t>::max(), max}}) {
    SCOPED_TRACE(c.us);
    auto const time = sdkTimeToRos(c.us);
    EXPECT_EQ(time.nanoseconds(), c.ns);
    // The result must be on the ROS clock.
    EXPECT_EQ(time.get_clock_type(), RCL_ROS_TIME);
  }
}

class FakeImage : public pelno::sdk::IImage {
 public:
  // The camera timestamp is fixed, so every converted image expects the stamp 1700000000 s and
  // 123456000 ns.
  FakeImage(uint8_t format, uint32_t width, uint32_t height, std::vector<uint8_t> pixels) : pixels(std::move(pixels)) {
    metaData.cameraTimestampUs = 1700000000123456;
    metaData.width = width;
    metaData.height = height;
    metaData.pixelFormat = static_cast<pelno::sdk::PixelFormat>(format);
  }
  uint32_t GetWidth() const override { return metaData.width; }
  uint32_t GetHeight() const override { return metaData.height; }
  pelno::sdk::PixelFormat GetPixelFormat() const override { return metaData.pixelFormat; }
  std::vector<uint8_t> const& GetPixelData() const override { return pixels; }
  pelno::sdk::ImageMetaData const& GetMetaData() const override { return metaData; }
  std::vector<uint8_t> Serialize() const override { return {}; }
  void Deserialize(std::vector<uint8_t> const&) override {}
  void Deserialize(uint8_t const*, size_t) override {}
  void SaveAsJpeg(std::wstring const&, int, bool) const override {}

 private:
  pelno::sdk::ImageMetaData metaData{};
  std::vector<uint8_t> pixels;
};

// A byte pattern of i * 7 + 3, taken mod 256, so that bytes moved to the wrong place are caught.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

std::shared_ptr<sensor_msgs::msg::Image> Convert(uint8_t format, uint32_t width, uint32_t height,
                                                 std::vector<uint8_t> pixels) {
  return convertImage(std::make_unique<FakeImage>(format, width, height, std::move(pixels)), "camera_frame");
}

// Returns the runtime_error message, or an empty string when the conversion succeeds.
std::string ErrorOf(uint8_t format, uint32_t width, uint32_t height, std::vector<uint8_t> pixels) {
  try {
    Convert(format, width, height, std::move(pixels));
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "";
}

TEST(ConvertImage, EncodingAndStepFollowThePixelFormat) {
  struct Case {
    uint8_t format;
    uint32_t width;
    uint32_t height;
    size_t bytes;
    char const* encoding;
    uint32_t step;
  };
  // The step is the width times the bytes per pixel: 1 for BayerRG8, 2 for BayerRG12, 3 for RGB8
  // and 6 for RGB12. For example, 1920 * 6 = 11520.
  for (auto const& c :
       {Case{pelno::sdk::BayerRG8, 640, 480, 307200, "bayer_rggb8", 640},
        Case{pelno::sdk::BayerRG12, 4, 2, 16, "bayer_rggb16", 8}, Case{pelno::sdk::RGB8, 4, 2, 24, "rgb8", 12},
        Case{pelno::sdk::RGB12, 1920, 1, 11520, "rgb16", 11520}}) {
    SCOPED_TRACE(c.encoding);
    auto const pixels = Bytes(c.bytes);
    auto const message = Convert(c.format, c.width, c.height, pixels);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->encoding, c.encoding);
    EXPECT_EQ(message->step, c.step);
    EXPECT_EQ(message->width, c.width);
    EXPECT_EQ(message->height, c.height);
    EXPECT_EQ(message->is_bigendian, 0);
    // Unpacked formats pass their bytes through unchanged.
    EXPECT_EQ(message->data, pixels);
    EXPECT_EQ(message->header.frame_id, "camera_frame");
    EXPECT_EQ(message->header.stamp.sec, 1700000000);
    EXPECT_EQ(message->header.stamp.nanosec, 123456000u);
  }
}

TEST(ConvertImage, UnpacksBayer12PackedToSixteenBitSamples) {
  // Pixels 0xABC 0x123 | 0x456 0x789 | 0xFED 0x001, the middle pair crossing a row end of
  // the 3 x 2 image: high bits in the outer bytes, low nibbles shared in the middle.
  std::vector<uint8_t> const packed{0xAB, 0x3C, 0x12, 0x45, 0x96, 0x78, 0xFE, 0x1D, 0x00};
  // Six pixels in nine bytes. Each becomes a little-endian 16-bit sample, so 0xABC is written as
  // BC 0A, and the step is 3 * 2.
  auto const message = Convert(pelno::sdk::BayerRG12packed, 3, 2, packed);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->encoding, "bayer_rggb16");
  EXPECT_EQ(message->step, 6u);
  EXPECT_EQ(message->data,
            (std::vector<uint8_t>{0xBC, 0x0A, 0x23, 0x01, 0x56, 0x04, 0x89, 0x07, 0xED, 0x0F, 0x01, 0x00}));

  // An odd pixel count ends on half a group.
  auto const odd = Convert(pelno::sdk::BayerRG12packed, 3, 1, {0xAB, 0x3C, 0x12, 0x45, 0x06});
  ASSERT_TRUE(odd);
  // Three pixels need five bytes. The last group holds only 0x45 and the low nibble of 0x06, which
  // gives 0x456, written as 56 04.
  EXPECT_EQ(odd->data, (std::vector<uint8_t>{0xBC, 0x0A, 0x23, 0x01, 0x56, 0x04}));
  // The output fills exactly step times height bytes, here 6.
  EXPECT_EQ(odd->data.size(), size_t{odd->step} * odd->height);
}

TEST(ConvertImage, AnSdkImagesPixelsMoveIntoTheMessageWithoutACopy) {
  pelno::sdk::ImageMetaData metaData{};
  metaData.width = 4;
  metaData.height = 2;
  metaData.pixelFormat = pelno::sdk::RGB8;
  auto image = std::make_unique<pelno::data::Image>();
  image->SetMetaData(metaData);
  image->SetPixelData(Bytes(24));
  uint8_t const* const storage = image->GetPixelData().data();

  sensor_msgs::msg::Image message;
  pelno_ros2::utils::convertImageInto(*image, "camera_frame", message);
  // The message's data uses the image's own storage, and the image is left empty afterwards.
  EXPECT_EQ(message.data.data(), storage);
  EXPECT_EQ(message.data, Bytes(24));
  EXPECT_EQ(message.encoding, "rgb8");
  EXPECT_TRUE(image->GetPixelData().empty());

  // Refused, the image keeps its pixels.
  image->SetPixelData(Bytes(23));
  // 23 bytes are one short of 4 * 2 * 3. The image still holds its pixels afterwards, so the size
  // check comes before the move.
  EXPECT_THROW(pelno_ros2::utils::convertImageInto(*image, "camera_frame", message), std::runtime_error);
  EXPECT_EQ(image->GetPixelData(), Bytes(23));

  // convertImage owns its image: it moves the pixels too.
  image->SetPixelData(Bytes(24));
  uint8_t const* const owned = image->GetPixelData().data();
  EXPECT_EQ(convertImage(std::move(image), "f")->data.data(), owned);
}

TEST(ConvertImage, RefusesFormatsAndSizesItCannotDescribe) {
  for (uint8_t format : {0, 6, 255}) {
    // Format values outside the supported set are refused by name.
    EXPECT_EQ(ErrorOf(format, 2, 2, Bytes(4)), "Unsupported pixel format") << int{format};
  }
  // A 3 x 1 packed image needs five bytes, and four are given.
  EXPECT_EQ(ErrorOf(pelno::sdk::BayerRG12packed, 3, 1, Bytes(4)),
            "BayerRG12packed image holds fewer pixel bytes than its size needs");
  // A width of 2^31 times 6 bytes is 12884901888, which does not fit the message's 32-bit step.
  EXPECT_EQ(ErrorOf(pelno::sdk::RGB12, 0x80000000u, 1, {}), "Image row too long for one message");
}

TEST(ConvertImage, RefusesPixelDataShorterThanStepTimesHeight) {
  struct Case {
    uint8_t format;
    char const* name;
    uint32_t width;
    uint32_t height;
    size_t needed;  // step x height
  };
  for (auto const& c :
       {Case{pelno::sdk::BayerRG8, "BayerRG8", 640, 480, 307200}, Case{pelno::sdk::BayerRG12, "BayerRG12", 4, 2, 16},
        Case{pelno::sdk::RGB8, "RGB8", 4, 2, 24}, Case{pelno::sdk::RGB12, "RGB12", 3, 3, 54}}) {
    SCOPED_TRACE(c.name);
    std::string const error = std::string(c.name) + " image holds fewer pixel bytes than its size needs";
    // No bytes, a single row's worth, and one byte short all fail with the format's name in the
    // message.
    for (size_t bytes : {size_t{0}, c.needed / c.height, c.needed - 1}) {
      EXPECT_EQ(ErrorOf(c.format, c.width, c.height, Bytes(bytes)), error) << bytes << " bytes";
    }
    // Enough bytes, or more, are published whole.
    for (size_t bytes : {c.needed, c.needed + 5}) {
      // Extra bytes past step times height are kept, so the data equals the input in full.
      auto const pixels = Bytes(bytes);
      auto const message = Convert(c.format, c.width, c.height, pixels);
      ASSERT_TRUE(message);
      EXPECT_EQ(message->data, pixels);
    }
  }
}

}  // namespace
