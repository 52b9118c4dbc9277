#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pelno/sdk/pointCloud.h"
#include "sensorFactoryFixture.h"
#include "support/pointCloudStream.h"

using pelno::sdk::IPointCloud;
using pelno::test::PointCloudPayload;
using pelno::test::PointCloudStream;
using namespace std::chrono_literals;

namespace {

// One assertion per cloud, so a broken stream reports its first few lines instead of thousands of values.
::testing::AssertionResult Matches(IPointCloud const& cloud, PointCloudPayload const& expected) {
  auto const& got = cloud.GetMetaData();
  auto const& want = expected.metaData;
  if (got.frameNumber != want.frameNumber || got.lineNumber != want.lineNumber ||
      got.frameTimestampUs != want.frameTimestampUs || got.lineTimestampUs != want.lineTimestampUs) {
    return ::testing::AssertionFailure() << "metadata of frame " << got.frameNumber << " line " << int(got.lineNumber)
                                         << ", expected frame " << want.frameNumber << " line "
                                         << int(want.lineNumber);
  }
  auto const& c = expected.columns;
  if (cloud.GetNrPoints() != c.Size() || cloud.GetDistanceMm() != c.distanceMm || cloud.GetXMm() != c.xMm ||
      cloud.GetYMm() != c.yMm || cloud.GetZMm() != c.zMm || cloud.GetReflectivity() != c.reflectivity ||
      cloud.GetAmbient() != c.ambient || cloud.GetConfidence() != c.confidence) {
    return ::testing::AssertionFailure() << "columns of frame " << got.frameNumber << " line " << int(got.lineNumber);
  }
  return ::testing::AssertionSuccess();
}

class PointCloudStreamEndToEnd : public pelno::test::SensorFactoryTest,
                                 public ::testing::WithParamInterface<uint8_t> {};

TEST_P(PointCloudStreamEndToEnd, EveryLineReachesTheCallbackInOrderAndIntact) {
  constexpr size_t LINES = 10000;
  PointCloudStream stream;
  stream.pointType = GetParam();
  stream.lines = LINES;
  stream.pointsPerLine = 40;
  stream.linesPerFrame = 128;
  stream.firstFrameNumber = 0xFFFFFFF0;  // frame numbers wrap on the way
  stream.linesPerSecond = 5000;

  auto sensor = BuildWired();
  fake.StartStreaming(stream);
  ASSERT_TRUE(fake.WaitForStreamedLines(LINES, 60s));
  ASSERT_TRUE(clouds.WaitForCount(LINES, 60s)) << clouds.Count() << " of " << LINES << " delivered";

  auto const received = clouds.Take();
  ASSERT_EQ(received.size(), LINES);
  size_t mismatches = 0;
  for (size_t i = 0; i < LINES && mismatches < 5; ++i) {
    auto const match = Matches(*received[i], stream.Line(i));
    EXPECT_TRUE(match) << "line " << i;
    mismatches += match ? 0 : 1;
  }

  sensor.reset();
  EXPECT_TRUE(log.WaitFor(L"Received " + std::to_wstring(LINES) + L" point clouds in total."));
  EXPECT_TRUE(log.WaitFor(L"Reported " + std::to_wstring(LINES) + L" point clouds to the customer."));
  EXPECT_TRUE(errors.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(BothPointTypes, PointCloudStreamEndToEnd,
                         ::testing::Values(PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED),
                         [](auto const& info) { return info.param == PointCloudPayload::COMPACT ? "Compact" : "Extended"; });

}  // namespace
