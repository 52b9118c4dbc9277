/*
 * Tests how LazyPointCloud and the SDK's CreatePointCloud turn a byte payload into point columns,
 * metadata, IMU data and probe values. Payloads come from PointCloudPayload or are written by
 * hand. They hold the metadata version at byte 3, the point-data version at 255, a 32-bit point
 * count at 256, the point type at 264 and column data from 265 on. Deserialize applies its checks
 * in a fixed order and throws the first failing check's text while keeping its old content. The
 * getters decode from the held bytes and cache the result until the next Deserialize.
 * DeserializeTaking takes over a vector's buffer, and ReturnBufferTo makes that buffer go back to
 * a BufferPool when the cloud is dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dataTypes/lazyPointCloud.h"
#include "pelno/sdk/pointCloud.h"
#include "support/pointCloudPayload.h"
#include "utilities/bufferPool.h"

using pelno::sdk::IPointCloud;
using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;

namespace {

// Builds a valid payload of n points of the given type, with column values from Sequence(n, seed),
// so that ExpectColumns can compare against Sequence with the same arguments.
std::vector<uint8_t> Payload(uint8_t type, size_t n, uint32_t seed = 0) {
  PointCloudPayload p;
  p.pointType = type;
  p.columns = PointCloudColumns::Sequence(n, seed);
  return p.Build();
}

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  // memcpy writes the four bytes in the host's byte order without needing the offset to be aligned
  // for uint32_t.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Calls f and returns the text of the std::runtime_error it throws ("" if none).
std::string ErrorOf(std::function<void()> const& f) {
  try {
    f();
  } catch (std::runtime_error const& e) {
    return e.what();
  }
  return "";
}

void ExpectColumns(IPointCloud const& cloud, PointCloudColumns const& c) {
  EXPECT_EQ(cloud.GetNrPoints(), c.Size());
  EXPECT_EQ(cloud.GetDistanceMm(), c.distanceMm);
  EXPECT_EQ(cloud.GetXMm(), c.xMm);
  EXPECT_EQ(cloud.GetYMm(), c.yMm);
  EXPECT_EQ(cloud.GetZMm(), c.zMm);
  EXPECT_EQ(cloud.GetReflectivity(), c.reflectivity);
  EXPECT_EQ(cloud.GetAmbient(), c.ambient);
  EXPECT_EQ(cloud.GetConfidence(), c.confidence);
}

// Describes one rejected payload: name labels the test, bytes builds the payload afresh on each
// call, and text is the exact message expected.
struct InvalidCase {
  char const* name;
  std::function<std::vector<uint8_t>()> bytes;
  char const* text;
};

// Lets googletest print a case by its name rather than by its members.
void PrintTo(InvalidCase const& c, std::ostream* os) { *os << c.name; }

// Takes bytes by value, so the edit works on a copy and the caller's vector is left untouched.
std::vector<uint8_t> Edited(std::vector<uint8_t> bytes, std::function<void(std::vector<uint8_t>&)> const& edit) {
  edit(bytes);
  return bytes;
}

std::vector<uint8_t> Sized(size_t n, uint8_t version) {
  std::vector<uint8_t> bytes(n, 0);
  // Index 3 exists only when n is at least 4, so smaller sizes stay all zero. For example,
  // Sized(3, 16) gives three zero bytes.
  if (n > 3) bytes[3] = version;
  return bytes;
}

class InvalidPayload : public ::testing::TestWithParam<InvalidCase> {};

// Both overloads, and the delivery thread's taking form, reject with the first
// failing check's text and keep the previous content; the taking form leaves
// the rejected bytes where they were.
TEST_P(InvalidPayload, ThrowsFirstFailingCheckAndKeepsContent) {
  std::vector<uint8_t> const previous = Payload(PointCloudPayload::COMPACT, 3, 9);
  std::vector<uint8_t> const bytes = GetParam().bytes();
  // Each form starts from a fresh cloud that holds the previous payload, so one form's outcome
  // cannot affect the next.
  for (char const* form : {"vector", "pointer", "taking"}) {
    auto cloud = std::make_unique<pelno::data::LazyPointCloud>();
    cloud->Deserialize(previous);
    // The taking form gets its own copy, so the check below can see whether a rejected take moved
    // or changed it.
    std::vector<uint8_t> offered = bytes;
    std::string const text = ErrorOf([&] {
      // Comparing through std::string compares text, whereas == on two char pointers would compare
      // addresses.
      if (form == std::string("pointer")) {
        cloud->Deserialize(bytes.data(), bytes.size());
      } else if (form == std::string("vector")) {
        cloud->Deserialize(bytes);
      } else {
        cloud->DeserializeTaking(offered);
      }
    });
    EXPECT_EQ(text, GetParam().text) << form;
    // The old bytes must survive the failed call, and so must the columns checked below.
    EXPECT_EQ(cloud->Serialize(), previous) << form;
    EXPECT_EQ(offered, bytes) << form;
    ExpectColumns(*cloud, PointCloudColumns::Sequence(3, 9));
  }
}

// The cases follow the check order: empty data, fewer than 4 bytes, and a wrong version, which
// wins even when the length would also fail. Next come fewer than 255 bytes for metadata, fewer
// than 265 for the point-cloud header, and a bad point-data version, which wins over a bad point
// type. Last come too few point bytes, even for a count of 0xFFFFFFFF, which must still be
// refused. The last argument turns each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Checks, InvalidPayload,
    ::testing::Values(
        InvalidCase{"Empty", [] { return std::vector<uint8_t>{}; }, "The provided data was empty."},
        InvalidCase{"ThreeBytes", [] { return std::vector<uint8_t>(3, 16); },
                    "Message is too small to contain version data."},
        InvalidCase{"WrongMetadataVersion", [] { return Sized(4, 15); }, "Incorrect metadata version number"},
        InvalidCase{"VersionCheckedBeforeLength",
                    [] { return Edited(Payload(0x60, 0), [](auto& b) { b[3] = 17; }); },
                    "Incorrect metadata version number"},
        InvalidCase{"FourBytes", [] { return Sized(4, 16); },
                    "The message is too small for a valid metadata message of the provided version."},
        InvalidCase{"MetadataOneShort", [] { return Sized(254, 16); },
                    "The message is too small for a valid metadata message of the provided version."},
        InvalidCase{"MetadataOnly", [] { return Sized(255, 16); },
                    "The message is too small for a valid point cloud message."},
        InvalidCase{"HeaderOneShort", [] { return Sized(264, 16); },
                    "The message is too small for a valid point cloud message."},
        InvalidCase{"PointDataVersion", [] { return Edited(Payload(0x60, 0), [](auto& b) { b[255] = 2; }); },
                    "Unsupported point cloud data version."},
        InvalidCase{"PointDataVersionBeforeType",
                    [] { return Edited(Payload(0x60, 0), [](auto& b) { b[255] = 0, b[264] = 0x61; }); },
                    "Unsupported point cloud data version."},
        InvalidCase{"PointType", [] { return Edited(Payload(0x60, 0), [](auto& b) { b[264] = 0x61; }); },
                    "Unsupported point cloud data type."},
        InvalidCase{"MissingPoints", [] { return Edited(Payload(0x60, 0), [](auto& b) { PutU32(b, 256, 1); }); },
                    "Insufficient data for point cloud message."},
        InvalidCase{"LargestCount",
                    [] { return Edited(Payload(0x6F, 2), [](auto& b) { PutU32(b, 256, 0xFFFFFFFFu); }); },
                    "Insufficient data for point cloud message."}),
    [](auto const& info) { return std::string(info.param.name); });

// The delivery thread hands a line's buffer to the point cloud instead of
// copying it: the same point cloud as from Deserialize, holding that very
// buffer, which goes back to the pool when the point cloud is dropped.
TEST(PointCloud, TakenBytesMakeTheSamePointCloudAndTheirBufferGoesBackToThePool) {
  auto pool = std::make_shared<pelno::utilities::BufferPool>(2);
  for (uint8_t type : {PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED}) {
    SCOPED_TRACE(static_cast<int>(type));
    std::vector<uint8_t> const bytes = Payload(type, 7, 3);
    std::vector<uint8_t> line = bytes;
    // Keeps the address of the line's buffer, to show that it is moved rather than copied into the
    // cloud and later into the pool.
    uint8_t const* const storage = line.data();
    auto taking = std::make_unique<pelno::data::LazyPointCloud>();
    // Set before the take, so the taken buffer goes back to this pool when the cloud is dropped.
    taking->ReturnBufferTo(pool);
    taking->DeserializeTaking(line);
    auto copying = pelno::sdk::CreatePointCloud();
    copying->Deserialize(bytes);

    EXPECT_EQ(taking->Serialize().data(), storage);
    EXPECT_EQ(taking->Serialize(), bytes);
    ExpectColumns(*taking, PointCloudColumns::Sequence(7, 3));
    EXPECT_EQ(taking->GetMetaData().frameNumber, copying->GetMetaData().frameNumber);
    EXPECT_EQ(taking->GetImuData().raw, copying->GetImuData().raw);

    // Dropping the cloud returns its buffer: the pool then hands out the same storage, emptied but
    // with its capacity kept.
    taking.reset();
    std::vector<uint8_t> const returned = pool->Take();
    EXPECT_EQ(returned.data(), storage);
    EXPECT_TRUE(returned.empty());
    EXPECT_GE(returned.capacity(), bytes.size());
  }
}

TEST(PointCloud, NullPointerCountsAsEmpty) {
  auto cloud = pelno::sdk::CreatePointCloud();
  // A null pointer counts as empty whatever size comes with it, here 300.
  EXPECT_EQ(ErrorOf([&] { cloud->Deserialize(nullptr, 300); }), "The provided data was empty.");
}

TEST(PointCloud, NewObjectIsEmpty) {
  auto cloud = pelno::sdk::CreatePointCloud();
  EXPECT_EQ(cloud->GetNrPoints(), 0u);
  EXPECT_TRUE(cloud->Serialize().empty());
  // Metadata reads as zeros instead of throwing, unlike the column, IMU and probe getters below.
  EXPECT_EQ(cloud->GetMetaData().frameTimestampUs, 0u);
  EXPECT_EQ(cloud->GetMetaData().frameNumber, 0u);
  std::vector<std::function<void()>> const getters = {
      [&] { cloud->GetXMm(); },          [&] { cloud->GetYMm(); },          [&] { cloud->GetZMm(); },
      [&] { cloud->GetDistanceMm(); },   [&] { cloud->GetReflectivity(); }, [&] { cloud->GetAmbient(); },
      [&] { cloud->GetConfidence(); },   [&] { cloud->GetImuData(); },      [&] { cloud->GetOnboardProbes(); }};
  for (auto const& get : getters) EXPECT_EQ(ErrorOf(get), "This point cloud is empty");
}

TEST(PointCloud, HeaderOnlyPayloadHasNoPoints) {
  // Builds the smallest payload that passes every check: the 265 header bytes, the three required
  // values and a zero point count.
  std::vector<uint8_t> bytes(265, 0);
  bytes[3] = 16;
  bytes[255] = 1;
  bytes[264] = 0x60;
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(bytes);
  ExpectColumns(*cloud, PointCloudColumns{});
  EXPECT_EQ(cloud->Serialize(), bytes);
}

// Exactly 265 + N x (bytes a point) is enough; one byte less is not.
TEST(PointCloud, ColumnBlockLengthIsExact) {
  for (uint8_t type : {PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED}) {
    for (size_t n : {1u, 7u, 1000u}) {
      std::vector<uint8_t> bytes = Payload(type, n, 3);
      // Compact points take 26 bytes and extended points 69. For example, 7 extended points need
      // 265 + 7 x 69 = 748 bytes.
      ASSERT_EQ(bytes.size(), 265 + n * (type == 0x6F ? 69 : 26));
      auto cloud = pelno::sdk::CreatePointCloud();
      cloud->Deserialize(bytes.data(), bytes.size());
      ExpectColumns(*cloud, PointCloudColumns::Sequence(n, 3));
      // Being one byte short of the last point's data must be refused rather than read past.
      EXPECT_EQ(ErrorOf([&] { cloud->Deserialize(bytes.data(), bytes.size() - 1); }),
                "Insufficient data for point cloud message.");
    }
  }
}

// Offsets written by hand, independent of the payload builder.
TEST(PointCloud, ExtendedTypeReadsAmbientAndConfidenceFromItsOffsets) {
  // The columns lie one after another, each N values long. With N = 2, a column preceded by k
  // bytes of each point's earlier columns starts at 265 + k x 2, which puts x at 273, ambient at
  // 311 and confidence at 315. The 0xEE fill makes any read from a wrong offset show.
  std::vector<uint8_t> bytes(265 + 2 * 69, 0xEE);
  bytes[3] = 16;
  bytes[255] = 1;
  PutU32(bytes, 256, 2);
  bytes[264] = 0x6F;
  uint16_t const ambient[2] = {0x1234, 0xBEEF};
  float const confidence[2] = {0.5f, -2.0f};
  std::memcpy(bytes.data() + 265 + 23 * 2, ambient, sizeof ambient);
  std::memcpy(bytes.data() + 265 + 25 * 2, confidence, sizeof confidence);
  float const x[2] = {10.0f, 20.0f};
  std::memcpy(bytes.data() + 265 + 4 * 2, x, sizeof x);

  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(bytes);
  EXPECT_THAT(cloud->GetAmbient(), ::testing::ElementsAre(0x1234, 0xBEEF));
  EXPECT_THAT(cloud->GetConfidence(), ::testing::ElementsAre(0.5f, -2.0f));
  EXPECT_THAT(cloud->GetXMm(), ::testing::ElementsAre(10.0f, 20.0f));
}

TEST(PointCloud, RoundTripOfBothPointTypes) {
  for (uint8_t type : {PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED}) {
    PointCloudPayload p;
    p.pointType = type;
    p.fillByte = 0xA5;
    p.metaData = {0x0102030405060708ull, 0x1112131415161718ull, 0x2122232425262728ull, 77, 12, 0x16, 0xCAFEF00D,
                  0x18};
    for (size_t i = 0; i < p.imu.raw.size(); ++i) p.imu.raw[i] = static_cast<uint8_t>(100 + i);
    p.rawProbeWord = 0xA1B2C3D4;
    p.firstProbe = 1.5f;
    p.secondProbe = -4.0f;
    p.columns = PointCloudColumns::Sequence(64, 5);
    std::vector<uint8_t> const bytes = p.Build();

    auto cloud = pelno::sdk::CreatePointCloud();
    cloud->Deserialize(bytes);
    auto const& m = cloud->GetMetaData();
    EXPECT_EQ(m.frameTimestampUs, p.metaData.frameTimestampUs);
    EXPECT_EQ(m.lineTimestampUs, p.metaData.lineTimestampUs);
    EXPECT_EQ(m.rawQword43, p.metaData.rawQword43);
    EXPECT_EQ(m.frameNumber, 77u);
    EXPECT_EQ(m.lineNumber, 12u);
    EXPECT_EQ(m.rawByte16, 0x16u);
    EXPECT_EQ(m.rawWord8, 0xCAFEF00Du);
    EXPECT_EQ(m.rawByte18, 0x18u);
    EXPECT_EQ(cloud->GetImuData().raw, p.imu.raw);
    EXPECT_EQ(cloud->GetOnboardProbes().rawProbeWord, 0xA1B2C3D4u);
    // 1.5 wins over -4.0 because the first probe is greater.
    EXPECT_EQ(cloud->GetOnboardProbes().maxProbeValue, 1.5f);
    ExpectColumns(*cloud, p.columns);
    // Serialize gives back the bytes exactly as they were deserialized.
    EXPECT_EQ(cloud->Serialize(), bytes);
  }
}

TEST(PointCloud, ProbeMaximumPrefersSecondUnlessFirstIsGreater) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float first, second, expected;
  };
  // Comparisons with NaN are false, so a NaN first probe yields the second value, while a NaN
  // second probe yields NaN, as checked after the loop. Equal values yield that value.
  for (auto const& c : {Case{3.5f, 7.25f, 7.25f}, Case{7.25f, 3.5f, 7.25f}, Case{nan, 1.0f, 1.0f}, Case{-1.0f, -1.0f, -1.0f}}) {
    PointCloudPayload p;
    p.firstProbe = c.first;
    p.secondProbe = c.second;
    auto cloud = pelno::sdk::CreatePointCloud();
    cloud->Deserialize(p.Build());
    EXPECT_EQ(cloud->GetOnboardProbes().maxProbeValue, c.expected) << c.first << " vs " << c.second;
  }
  PointCloudPayload p;
  p.firstProbe = 1.0f;
  p.secondProbe = nan;
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(p.Build());
  EXPECT_TRUE(std::isnan(cloud->GetOnboardProbes().maxProbeValue));
}

TEST(PointCloud, DeserializeAgainReplacesEveryCache) {
  PointCloudPayload first;
  first.columns = PointCloudColumns::Sequence(10, 1);
  first.metaData.frameNumber = 1;
  first.imu.raw.fill(1);
  first.firstProbe = 1.0f;
  PointCloudPayload second;
  second.pointType = PointCloudPayload::EXTENDED;
  second.columns = PointCloudColumns::Sequence(4, 2);
  second.metaData.frameNumber = 2;
  second.imu.raw.fill(2);
  second.firstProbe = 2.0f;

  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(first.Build());
  ExpectColumns(*cloud, first.columns);
  // These calls fill the IMU and probe caches, so the second Deserialize has to replace them as
  // well as the columns.
  cloud->GetImuData();
  cloud->GetOnboardProbes();

  cloud->Deserialize(second.Build());
  ExpectColumns(*cloud, second.columns);
  EXPECT_EQ(cloud->GetMetaData().frameNumber, 2u);
  EXPECT_EQ(cloud->GetImuData().raw, second.imu.raw);
  EXPECT_EQ(cloud->GetOnboardProbes().maxProbeValue, 2.0f);
}

TEST(PointCloud, TrailingBytesAreKeptAndIgnored) {
  PointCloudPayload p;
  p.pointType = PointCloudPayload::EXTENDED;
  p.columns = PointCloudColumns::Sequence(5);
  // Seven bytes after the last point are ignored by the columns but kept in Serialize.
  p.trailing = {1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> const bytes = p.Build();
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(bytes.data(), bytes.size());
  ExpectColumns(*cloud, p.columns);
  EXPECT_EQ(cloud->Serialize(), bytes);
}

// The held bytes can be handed back in, whole or in part, through either overload.
TEST(PointCloud, DeserializeFromItsOwnBytes) {
  PointCloudPayload inner;
  inner.columns = PointCloudColumns::Sequence(6, 4);
  std::vector<uint8_t> const innerBytes = inner.Build();
  PointCloudPayload outer;
  outer.trailing = innerBytes;

  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(outer.Build());
  // Deserializing from the cloud's own buffer while replacing it must still give the same payload.
  cloud->Deserialize(cloud->Serialize());
  EXPECT_EQ(cloud->Serialize(), outer.Build());
  // The outer payload has no points, so its trailing bytes, which are the whole inner payload,
  // start at offset 265. Deserializing that slice leaves only the inner payload held.
  cloud->Deserialize(cloud->Serialize().data() + 265, innerBytes.size());
  EXPECT_EQ(cloud->Serialize(), innerBytes);
  ExpectColumns(*cloud, inner.columns);
}

// Serialize() hands out a mutable reference; decoding never reads past what is left.
TEST(PointCloud, BytesCutThroughSerializeAreNotOverread) {
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(Payload(PointCloudPayload::COMPACT, 10));
  // Cutting the held bytes to 270 leaves too few for ten points' columns but still enough for the
  // 24 IMU bytes.
  cloud->Serialize().resize(270);
  EXPECT_EQ(ErrorOf([&] { cloud->GetXMm(); }), "Insufficient data for point cloud message.");
  EXPECT_EQ(cloud->GetImuData().raw.size(), 24u);
  // At 80 bytes, even the probe values are out of reach.
  cloud->Serialize().resize(80);
  EXPECT_EQ(ErrorOf([&] { cloud->GetOnboardProbes(); }), "Insufficient data for point cloud message.");
  // An emptied buffer reads as an empty cloud again.
  cloud->Serialize().clear();
  EXPECT_EQ(ErrorOf([&] { cloud->GetAmbient(); }), "This point cloud is empty");
}

TEST(PointCloud, ConcurrentConstReadsDecodeOnce) {
  PointCloudColumns const expected = PointCloudColumns::Sequence(2000, 8);
  PointCloudPayload p;
  p.columns = expected;
  auto cloud = pelno::sdk::CreatePointCloud();
  cloud->Deserialize(p.Build());
  IPointCloud const& shared = *cloud;

  // Each thread records where GetXMm's column lives. Equal addresses after the join show that all
  // eight threads share one decode.
  std::vector<std::vector<float> const*> seen(8);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] {
      seen[t] = &shared.GetXMm();
      EXPECT_EQ(shared.GetAmbient(), expected.ambient);
      EXPECT_EQ(shared.GetConfidence(), expected.confidence);
    });
  }
  for (auto& r : readers) r.join();
  for (auto const* column : seen) EXPECT_EQ(column, &shared.GetXMm());
  EXPECT_EQ(shared.GetXMm(), expected.xMm);
}

}  // namespace
