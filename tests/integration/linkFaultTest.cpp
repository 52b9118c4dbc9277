// Faults of the link while point clouds flow. Whatever arrived whole is
// delivered intact, nothing half is delivered, the failure is reported, and the
// sensor can still be torn down or, after a stall, used again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/expectFailure.h"
#include "support/frameBuilder.h"
#include "support/pointCloudStream.h"

using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;
using pelno::sdk::SensorState;
using pelno::test::BuildFrame;
using pelno::test::PointCloudStream;
using pelno::test::SensorFactoryTest;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t POINT_CLOUD = 0x1000;

// Each delivered cloud must be a whole line of the stream, byte for byte, and
// the lines must come in stream order; returns how many there were.
size_t ExpectIntactLinesInOrder(pelno::test::PointCloudSink& clouds, PointCloudStream const& stream) {
  auto const delivered = clouds.Take();
  size_t next = 0;
  for (auto const& cloud : delivered) {
    size_t const index = stream.IndexOf(cloud->GetMetaData());
    EXPECT_GE(index, next) << "line out of order";
    EXPECT_EQ(cloud->Serialize(), stream.Line(index).Build()) << "line " << index;
    next = index + 1;
  }
  return delivered.size();
}

}  // namespace

TEST_F(SensorFactoryTest, PeerClosingInTheMiddleOfAFrameDeliversOnlyTheWholeFrames) {
  auto sensor = BuildWired();
  PointCloudStream stream;
  stream.pointsPerLine = 1000;
  Bytes const second = BuildFrame(POINT_CLOUD, 2, stream.Line(1).Build());
  fake.Send(BuildFrame(POINT_CLOUD, 1, stream.Line(0).Build()));
  fake.Send(Bytes(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(second.size() / 2)));
  fake.Close();

  ASSERT_TRUE(errors.WaitForCount(1));
  EXPECT_EQ(errors.Errors()[0].code, pelno::sdk::UNSPECIFIED_ERROR);
  EXPECT_THAT(errors.Errors()[0].text, ::testing::EndsWith("TCP connection closed by remote host"));
  ASSERT_TRUE(clouds.WaitForCount(1));
  // The end of the stream came after the half frame on the same thread: it has been parsed and kept back.
  EXPECT_EQ(ExpectIntactLinesInOrder(clouds, stream), 1u);
  sensor.reset();
  EXPECT_EQ(clouds.Count(), 0u);
}

TEST_F(SensorFactoryTest, PeerResettingDuringABurstLeavesEveryDeliveredLineIntact) {
  PointCloudStream stream;
  stream.pointsPerLine = 2000;
  stream.onlyWhileRunning = true;
  fake.StartStreaming(stream);
  auto sensor = BuildWired();
  sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  ASSERT_TRUE(clouds.WaitForCount(20));

  fake.Reset();
  ASSERT_TRUE(errors.WaitForCount(1));
  EXPECT_EQ(errors.Errors()[0].code, pelno::sdk::TCP_ERROR);
  EXPECT_THAT(errors.Errors()[0].text,
              ::testing::EndsWith("TCPConnection error: Error on reading from tcp connection. Disconnecting."));
  // Torn down at once, with lines perhaps still queued: none may come out broken.
  sensor.reset();
  EXPECT_GE(ExpectIntactLinesInOrder(clouds, stream), 20u);
}

TEST_F(SensorFactoryTest, TenMebibytesOfGarbageThenEveryLaterFrameIsDelivered) {
  auto sensor = BuildWired();
  Bytes garbage(10u << 20);
  uint32_t random = 2463534242u;
  for (auto& byte : garbage) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    byte = static_cast<uint8_t>(random);
  }
  fake.Send(garbage);
  PointCloudStream stream;
  stream.pointsPerLine = 500;
  constexpr size_t LINES = 20;
  for (size_t i = 0; i < LINES; ++i) fake.SendFrame(POINT_CLOUD, stream.Line(i).Build());

  ASSERT_TRUE(clouds.WaitForCount(LINES, 20s));
  EXPECT_EQ(ExpectIntactLinesInOrder(clouds, stream), LINES);
  EXPECT_TRUE(errors.Errors().empty());
}

TEST_F(SensorFactoryTest, SensorStallingLongerThanACommandTimeoutFailsTheCommandAndThenRecovers) {
  auto sensor = BuildWired();
  // The fake sensor still takes what its read in progress gets: the start command.
  fake.Stall();
  sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Running);

  constexpr unsigned long TIMEOUT_MS = 300;
  auto const begin = std::chrono::steady_clock::now();
  pelno::test::ExpectFailure([&] { sensor->Stop(TIMEOUT_MS); }, pelno::sdk::COMMAND_TIMED_OUT,
                             "The command timed out. Did not receive response.");
  auto const waited = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(waited, std::chrono::milliseconds(TIMEOUT_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(TIMEOUT_MS) + 3s);
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Running);

  // The sensor catches up: its late answer still moves the state, and the next command works.
  fake.Resume();
  ASSERT_TRUE(pelno::test::WaitUntil([&] { return sensor->GetCurrentState() == SensorState::Idle; }));
  sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Running);
  EXPECT_TRUE(errors.Errors().empty());
}
