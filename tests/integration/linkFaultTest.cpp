// Faults of the link while point clouds flow. Whatever arrived whole is
// delivered intact, nothing half is delivered, the failure is reported, and the
// sensor can still be torn down or, after a stall, used again. A command on a
// link known to be lost, or waiting on one when it is lost, fails at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/expectFailure.h"
#include "support/frameBuilder.h"
#include "support/linkProbes.h"
#include "support/pointCloudStream.h"

using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;
using pelno::sdk::ISensor;
using pelno::sdk::SensorState;
using pelno::test::BuildFrame;
using pelno::test::PointCloudStream;
using pelno::test::SensorFactoryTest;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr uint32_t START = 0x4000;
constexpr uint32_t STOP = 0x4001;
constexpr uint32_t STATUS_REQUEST = 0x6000;
// Far below the commands' timeout of 5000 ms.
constexpr auto AT_ONCE = 500ms;
char const* const CLOSE_TEXT = "TCP connection closed by remote host";
char const* const RESET_TEXT = "TCPConnection error: Error on reading from tcp connection. Disconnecting.";

using Command = std::function<void(ISensor&)>;

void StartIt(ISensor& sensor) { sensor.Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }
void StopIt(ISensor& sensor) { sensor.Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }
void GetErrorsOf(ISensor& sensor) { sensor.GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }

// Runs the call, expecting the failure, and returns how long it took.
std::chrono::steady_clock::duration TimeFailure(std::function<void()> const& call, pelno::sdk::SensorError code,
                                                std::string const& text) {
  auto const begin = std::chrono::steady_clock::now();
  pelno::test::ExpectFailure(call, code, text);
  return std::chrono::steady_clock::now() - begin;
}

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

TEST_F(SensorFactoryTest, CommandsOnALinkTheSensorClosedFailAtOnceWithTheLinksFailure) {
  struct Case {
    char const* name;
    bool running;
    Command command;
    bool reset = false;
  };
  Case const cases[] = {
      {"Start", false, StartIt},
      {"Stop", true, StopIt},
      {"Reboot", false, [](ISensor& sensor) { sensor.Reboot(); }},
      {"Poweroff", false, [](ISensor& sensor) { sensor.Poweroff(); }},
      {"GetErrors", false, GetErrorsOf},
      // Reported twice (the read, then the failed shutdown): the first report is what the command gets.
      {"GetErrors after a reset", false, GetErrorsOf, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto sensor = BuildWired();
    if (c.running) sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    SensorState const state = sensor->GetCurrentState();
    size_t const reported = errors.Errors().size();
    size_t const received = fake.Frames().size();
    c.reset ? fake.Reset() : fake.Close();
    ASSERT_TRUE(errors.WaitForCount(reported + (c.reset ? 2 : 1)));

    auto const took = c.reset ? TimeFailure([&] { c.command(*sensor); }, pelno::sdk::TCP_ERROR, RESET_TEXT)
                              : TimeFailure([&] { c.command(*sensor); }, pelno::sdk::UNSPECIFIED_ERROR, CLOSE_TEXT);
    EXPECT_LT(took, AT_ONCE);
    EXPECT_EQ(sensor->GetCurrentState(), state);
    // Refused, not queued: the reconnect of the next case finds nothing of it.
    sensor.reset();
    EXPECT_EQ(fake.Frames().size(), received);
  }
}

// The sensor drops the link instead of answering: the command that waits for
// the answer ends with the link's failure, not after its 5000 ms.
TEST_F(SensorFactoryTest, CommandWaitingWhenTheLinkDropsEndsAtOnceWithTheLinksFailure) {
  struct Case {
    char const* name;
    uint32_t dropsOn;
    bool reset;
    bool running;
    // Null for the status request of Build itself.
    Command command;
  };
  Case const cases[] = {
      {"Start, closed", START, false, false, StartIt},
      {"Stop, reset", STOP, true, true, StopIt},
      {"GetErrors, closed", STATUS_REQUEST, false, false, GetErrorsOf},
      {"GetErrors, reset", STATUS_REQUEST, true, false, GetErrorsOf},
      {"Build's status request, closed", STATUS_REQUEST, false, false, nullptr},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<ISensor> sensor;
    if (c.command) sensor = BuildWired();
    if (c.running) sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    fake.SetResponder(c.dropsOn, [this, reset = c.reset](pelno::test::FakeSensor::Frame const&) {
      reset ? fake.Reset() : fake.Close();
      return std::vector<Bytes>{};
    });

    auto const call = [&] { c.command ? c.command(*sensor) : static_cast<void>(sensor = BuildWired()); };
    auto const took = c.reset ? TimeFailure(call, pelno::sdk::TCP_ERROR, RESET_TEXT)
                              : TimeFailure(call, pelno::sdk::UNSPECIFIED_ERROR, CLOSE_TEXT);
    EXPECT_LT(took, AT_ONCE);
    sensor.reset();
    fake.AnswerLikeASensor(SERIAL);
  }
}

// A sensor that stopped answering must not hold up the release of its client:
// neither one that takes commands and never answers nor one that stopped reading.
// (Behind a write it no longer takes, a release gives the write up after a tenth
// of a second: StalledPeer.DestroyingTheClientGivesUpTheBlockedWriteQuietly.)
TEST_F(SensorFactoryTest, ReleasingASensorThatStoppedAnsweringReturnsAtOnce) {
  for (bool const stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stopped reading" : "never answers");
    size_t const threads = pelno::test::ThreadCount();
    std::shared_ptr<ISensor> sensor = BuildWired();
    for (uint32_t id : {START, STOP, STATUS_REQUEST}) fake.SetResponder(id, nullptr);
    if (stalled) fake.Stall();
    pelno::test::ExpectFailure([&] { sensor->Start(100); }, pelno::sdk::COMMAND_TIMED_OUT,
                               "The command timed out. Did not receive response.");
    sensor->Poweroff();  // a command sent and never answered (a reboot would drop the link)

    auto const begin = std::chrono::steady_clock::now();
    sensor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 200ms);
    EXPECT_EQ(pelno::test::ThreadCount(), threads);
    EXPECT_TRUE(errors.Errors().empty());
    fake.Resume();
    fake.AnswerLikeASensor(SERIAL);
  }
}
