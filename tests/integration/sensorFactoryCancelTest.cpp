// SensorFactory::Cancel: whatever the factory or the sensors it built wait on
// ends at once, from any thread, and everything stays safe to use and release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "communication/messages.h"
#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/expectFailure.h"
#include "support/linkProbes.h"
#include "support/pointCloudStream.h"
#include "utilities/deferredJoins.h"

using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;
using pelno::sdk::ISensor;
using pelno::sdk::SensorFactory;
using pelno::test::PointCloudStream;
using pelno::test::SensorFactoryTest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

namespace msg = pelno::communication::messages;

// What "at once" is allowed to take, on a busy machine and under the sanitizers.
constexpr auto AT_ONCE = 200ms;
// Builds fail with CONNECTION_FAILED and this text; commands on a cancelled link fail with
// UNSPECIFIED_ERROR and the next text.
char const* const BUILD_CANCELLED = "Build cancelled.";
char const* const LINK_CANCELLED = "Link closed by SensorFactory::Cancel.";

void ExpectBuildCancelled(std::function<void()> const& build) {
  pelno::test::ExpectFailure(build, pelno::sdk::CONNECTION_FAILED, BUILD_CANCELLED);
}

void ExpectLinkCancelled(std::function<void()> const& command) {
  pelno::test::ExpectFailure(command, pelno::sdk::UNSPECIFIED_ERROR, LINK_CANCELLED);
}

// Runs the call on a thread of its own; Wait returns how long after `since` it ended.
class Background {
 public:
  // std::launch::async runs the call on a real thread. The destructor of a future from std::async
  // blocks until that call ends, so a Background never outlives its call.
  explicit Background(std::function<void()> call) : done(std::async(std::launch::async, std::move(call))) {}

  // A zero wait only polls; true while the call has not returned.
  bool Running() const { return done.wait_for(0s) != std::future_status::ready; }
  // The duration is taken from `since`, not from the start of the call. Example: Cancel at t, call
  // ends at t+30ms, giving 30ms. get() rethrows anything the call let escape. nullopt means it
  // still runs after limit.
  std::optional<Clock::duration> EndedWithin(Clock::time_point since, std::chrono::milliseconds limit) {
    if (done.wait_for(limit) != std::future_status::ready) return std::nullopt;
    auto const ended = Clock::now() - since;
    done.get();
    return ended;
  }

 private:
  std::future<void> done;
};

TEST_F(SensorFactoryTest, CancelEndsABuildInProgressAtOnceAndEveryLaterBuild) {
  struct Case {
    char const* name;
    bool silentAddress;
  };
  // In the first case the build targets a listener that never answers; in the second it targets
  // the fake, which is left silent on the status request.
  for (Case const c : {Case{"connecting to an address that does not answer", true},
                       Case{"waiting for the answer to the status request", false}}) {
    SCOPED_TRACE(c.name);
    // Cleared so WaitFor only sees this case's build line.
    log.Clear();
    std::optional<pelno::test::UnansweringListener> silent;
    if (c.silentAddress) silent.emplace();
    // A null responder leaves the status request unanswered. AnswerLikeASensor at the end of the
    // case restores it.
    fake.SetResponder(msg::STATUS_REQUEST, nullptr);
    size_t const requests = fake.Frames().size();
    uint16_t const port = silent ? silent->Port() : fake.Port();
    SensorFactory factory;
    Wire(factory);

    Background build([&] { ExpectBuildCancelled([&] { factory.Build("127.0.0.1", port); }); });
    // Waits until the build is at its waiting point: the build log line for the silent address, or
    // the status request reaching the fake.
    if (c.silentAddress) {
      ASSERT_TRUE(log.WaitFor(L"Sensor Factory: Building sensor for IP: 127.0.0.1"));
    } else {
      ASSERT_TRUE(fake.WaitForFrames(requests + 1));
    }
    EXPECT_TRUE(build.Running());
    auto const cancelled = Clock::now();
    factory.Cancel();
    // The 5 s bound only keeps a hung build from hanging the test; AT_ONCE is the real limit.
    auto const took = build.EndedWithin(cancelled, 5s);
    ASSERT_TRUE(took.has_value()) << "Build still waits";
    EXPECT_LT(*took, AT_ONCE);

    auto const again = Clock::now();
    // Cancel is lasting: even a build to the answering fake now fails without waiting.
    ExpectBuildCancelled([&] { factory.Build("127.0.0.1", fake.Port()); });
    EXPECT_LT(Clock::now() - again, AT_ONCE);
    if (!c.silentAddress) {
      // Only the second case opened a connection to the fake, which must now be closed.
      EXPECT_TRUE(fake.WaitForClientClose());
    }
    EXPECT_TRUE(errors.Errors().empty());
    fake.AnswerLikeASensor(SERIAL);
  }
}

// A sensor that never answers the command: the command ends with the cancel at
// once, every later one fails at once, and nothing reaches the error callback.
TEST_F(SensorFactoryTest, CancelEndsACommandWaitingOnABuiltSensorAndEveryLaterOne) {
  struct Case {
    char const* name;
    uint32_t unanswered;
    bool running;
    std::function<void(ISensor&)> command;
  };
  // Each case names the message left unanswered, whether the sensor must be started first (Stop
  // needs a running sensor) and the command to run.
  Case const cases[] = {
      {"Start", msg::START, false, [](ISensor& sensor) { sensor.Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }},
      {"Stop", msg::STOP, true, [](ISensor& sensor) { sensor.Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }},
      {"GetErrors", msg::STATUS_REQUEST, false,
       [](ISensor& sensor) { sensor.GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Optional so the factory can be destroyed at the end of each case, after the sensor.
    std::optional<SensorFactory> factory(std::in_place);
    Wire(*factory);
    auto sensor = Build(*factory);
    // Started while the fake still answers; only afterwards is the command's answer silenced.
    if (c.running) sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    fake.SetResponder(c.unanswered, nullptr);
    size_t const received = fake.Frames().size();

    Background waiting([&] { ExpectLinkCancelled([&] { c.command(*sensor); }); });
    // Once the fake has the command, the command is waiting on its answer.
    ASSERT_TRUE(fake.WaitForFrames(received + 1));
    EXPECT_TRUE(waiting.Running());
    auto const cancelled = Clock::now();
    factory->Cancel();
    auto const took = waiting.EndedWithin(cancelled, 5s);
    ASSERT_TRUE(took.has_value()) << "the command still waits";
    EXPECT_LT(*took, AT_ONCE);

    auto const later = Clock::now();
    ExpectLinkCancelled([&] { c.command(*sensor); });
    ExpectLinkCancelled([&] { sensor->GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS); });
    ExpectLinkCancelled([&] { sensor->Reboot(); });
    EXPECT_LT(Clock::now() - later, AT_ONCE);
    EXPECT_TRUE(fake.WaitForClientClose());
    // No frame after the unanswered one reached the fake, so the later commands failed without
    // sending.
    EXPECT_EQ(fake.Frames().size(), received + 1);
    EXPECT_TRUE(errors.Errors().empty());
    sensor.reset();
    factory.reset();
    fake.AnswerLikeASensor(SERIAL);
  }
}

// Cancel and the releases of factory and sensor, in every order, also Cancel from
// a callback on the sensor's own threads: nothing waits, nothing is left running.
TEST_F(SensorFactoryTest, CancelAndTheReleasesOfFactoryAndSensorMayComeInAnyOrder) {
  enum class Step {
    Cancel,
    ReleaseFactory,
    ReleaseSensor,
    CancelFromTheErrorCallback,
    CancelFromThePointCloudCallback
  };
  struct Case {
    char const* name;
    std::vector<Step> steps;
  };
  Case const cases[] = {
      {"cancel, factory, sensor", {Step::Cancel, Step::ReleaseFactory, Step::ReleaseSensor}},
      {"cancel, sensor, factory", {Step::Cancel, Step::ReleaseSensor, Step::ReleaseFactory}},
      {"sensor, cancel, factory", {Step::ReleaseSensor, Step::Cancel, Step::ReleaseFactory}},
      {"sensor, factory", {Step::ReleaseSensor, Step::ReleaseFactory}},
      {"factory, sensor", {Step::ReleaseFactory, Step::ReleaseSensor}},
      {"cancel on the receive thread, sensor, factory",
       {Step::CancelFromTheErrorCallback, Step::ReleaseSensor, Step::ReleaseFactory}},
      {"cancel on the delivery thread, factory, sensor",
       {Step::CancelFromThePointCloudCallback, Step::ReleaseFactory, Step::ReleaseSensor}},
  };
  // Baseline taken before any sensor exists; every case must return to it.
  size_t const threads = pelno::test::ThreadCount();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SensorFactory> factory(std::in_place);
    std::promise<void> cancelledInside;
    std::atomic<bool> cancelInside{false};
    // exchange(false) lets only the first callback after the flag is set cancel. A second
    // set_value on the promise would throw std::future_error.
    auto const cancelIfAsked = [&] {
      if (!cancelInside.exchange(false)) return;
      factory->Cancel();
      cancelledInside.set_value();
    };
    // These callbacks run on the sensor's own threads, so Cancel is called from there.
    factory->SetErrorCallback([&](pelno::sdk::Exception const&) { cancelIfAsked(); });
    factory->SetPointCloudCallback([&](std::unique_ptr<pelno::sdk::IPointCloud>) { cancelIfAsked(); });
    auto sensor = Build(*factory);
    for (Step const step : c.steps) {
      auto const begin = Clock::now();
      switch (step) {
        case Step::Cancel: factory->Cancel(); break;
        case Step::ReleaseFactory: factory.reset(); break;
        case Step::ReleaseSensor: sensor.reset(); break;
        case Step::CancelFromTheErrorCallback:
        case Step::CancelFromThePointCloudCallback:
          // The flag is set first, then a callback is provoked: an error frame reaches the error
          // callback, one point-cloud line the point-cloud callback.
          cancelInside = true;
          if (step == Step::CancelFromTheErrorCallback) {
            fake.SendFrame(msg::SYSTEM_ERROR_PAYLOAD_INCORRECT, {0});
          } else {
            fake.SendFrame(msg::POINT_CLOUD, PointCloudStream{}.Line(0).Build());
          }
          ASSERT_EQ(cancelledInside.get_future().wait_for(5s), std::future_status::ready);
          // Skips the AT_ONCE check, since the time here includes the frame's round trip.
          continue;
      }
      EXPECT_LT(Clock::now() - begin, AT_ONCE);
    }
    EXPECT_TRUE(fake.WaitForClientClose());
    // JoinAll joins threads handed on for later joining. The count must then fall back to the
    // baseline, retried by WaitUntil, so no thread stays running.
    EXPECT_TRUE(pelno::test::WaitUntil([&] {
      pelno::utilities::DeferredJoins::Instance().JoinAll();
      return pelno::test::ThreadCount() == threads;
    })) << pelno::test::ThreadCount()
        << " threads, " << threads << " before";
  }
}

}  // namespace
