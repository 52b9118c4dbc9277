#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>

#include "pelno/sdk/pointCloud.h"
#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/pointCloudStream.h"

namespace pelno::test {

// One assertion per cloud, so a broken stream reports its first few lines instead of thousands of values.
inline ::testing::AssertionResult Matches(pelno::sdk::IPointCloud const& cloud, PointCloudPayload const& expected) {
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

// Discards the sensor has reported so far, summed over its WARNING lines.
inline uint64_t ReportedDiscards(LogCapture const& log) {
  uint64_t sum = 0;
  for (auto const& line : log.Lines()) {
    unsigned long long count = 0;
    if (line.severity == pelno::sdk::WARNING &&
        std::swscanf(line.message.c_str(), L"In the last 10 seconds %llu point clouds were discarded", &count) == 1) {
      sum += count;
    }
  }
  return sum;
}

// Streams 10,000 lines at 5,000 a second into a sensor with the given ring and
// checks what the system promises at any load: every line is either delivered,
// in order and intact, or discarded, and every discard is counted in a report
// within one 10-second report window, without the sensor being destroyed.
class PointCloudStreamTest : public SensorFactoryTest {
 public:
  static constexpr size_t LINES = 10000;

 protected:
  // With `stallUntil`, the callback stops at the first line until that many have been streamed.
  // Returns the number of lines delivered.
  size_t StreamAndAccount(uint8_t pointType, unsigned long slots, size_t stallUntil = 0) {
    PointCloudStream stream;
    stream.pointType = pointType;
    stream.lines = LINES;
    stream.pointsPerLine = 40;
    stream.linesPerFrame = 128;
    stream.firstFrameNumber = 0xFFFFFFF0;  // frame numbers wrap on the way
    stream.linesPerSecond = 5000;

    std::shared_ptr<pelno::sdk::ISensor> sensor;
    {
      pelno::sdk::SensorFactory factory;
      Wire(factory);
      factory.SetPointCloudBufferSize(slots);
      sensor = Build(factory);
    }
    if (stallUntil != 0) clouds.Hold();
    fake.StartStreaming(stream);
    if (stallUntil != 0) {
      EXPECT_TRUE(clouds.WaitUntilBlocked());
      EXPECT_TRUE(fake.WaitForStreamedLines(stallUntil, std::chrono::seconds(60)));
      clouds.Release();
    }
    EXPECT_TRUE(fake.WaitForStreamedLines(LINES, std::chrono::seconds(60)));
    // Every line has reached the data handler: queued or discarded.
    Barrier();
    // The queued ones are delivered; discards held back are reported when their window closes.
    bool const accounted =
        WaitUntil([&] { return clouds.Count() + ReportedDiscards(log) == LINES; }, std::chrono::seconds(30));
    auto const delivered = clouds.Take();
    EXPECT_TRUE(accounted) << delivered.size() << " delivered and " << ReportedDiscards(log)
                           << " reported as discarded of " << LINES;

    size_t next = 0;
    size_t faults = 0;
    for (auto const& cloud : delivered) {
      size_t const index = stream.IndexOf(cloud->GetMetaData());
      if (faults < 5) {
        auto const match = Matches(*cloud, stream.Line(index));
        EXPECT_TRUE(match) << "line " << index;
        EXPECT_GE(index, next) << "line " << index << " out of order";
        faults += (match && index >= next) ? 0 : 1;
      }
      next = index + 1;
    }

    sensor.reset();
    EXPECT_TRUE(log.WaitFor(L"Received " + std::to_wstring(LINES) + L" point clouds in total."));
    EXPECT_TRUE(log.WaitFor(L"Reported " + std::to_wstring(delivered.size()) + L" point clouds to the customer."));
    // Nothing was left to report at destruction.
    EXPECT_EQ(ReportedDiscards(log), LINES - delivered.size());
    EXPECT_TRUE(errors.Errors().empty());
    return delivered.size();
  }
};

}  // namespace pelno::test
