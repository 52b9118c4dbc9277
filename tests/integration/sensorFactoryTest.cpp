/*
 * Integration tests of SensorFactory against FakeSensor on localhost. They cover build
 * synchronisation, point-cloud ring sizes and discard reports, build failures, independent sensors
 * and a sensor that outlives its factory. Others release the last reference from callbacks or
 * other threads while SDK threads are busy. Several tests capture a shared `token` in every
 * callback: a use_count back to 1 shows the SDK dropped all its callback copies. Where a thread
 * must be held at a chosen point, a log callback blocks on a gate when a given message appears,
 * with severity at DEBUG so the message is emitted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/logCapture.h"
#include "support/expectFailure.h"
#include "support/frameBuilder.h"
#include "support/pointCloudStream.h"
#include "utilities/deferredJoins.h"

using pelno::sdk::Alert;
using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;
using pelno::sdk::Exception;
using pelno::sdk::IPointCloud;
using pelno::sdk::ISensor;
using pelno::sdk::SensorFactory;
using pelno::sdk::SensorState;
using pelno::test::BuildFrame;
using pelno::test::ExpectFailure;
using pelno::test::FakeSensor;
using pelno::test::PointCloudStream;
using pelno::test::SensorFactoryTest;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

namespace {

// Frame ids the fake sends to the sensor or records from it, compared by name in the tests below.
constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr uint32_t STATE_IDLE = 0x3000;
constexpr uint32_t START = 0x4000;
constexpr uint32_t STOP = 0x4001;
constexpr uint32_t STATUS_REQUEST = 0x6000;
constexpr uint32_t STATUS_RESPONSE = 0x7000;
constexpr uint32_t SENSOR_ERROR_PAYLOAD_INCORRECT = 0x2808;
constexpr uint32_t ALERT_TEMPERATURE = 0x5008;
constexpr uint32_t UNABLE_TO_START = 0x4803;

// One encoded point-cloud line whose index IndexOf can recover, used to check delivery order.
Bytes Line(size_t index) { return PointCloudStream{}.Line(index).Build(); }

// Holds the client's only reference to a sensor until a callback lets go of it.
struct LastReference {
  void Keep(std::shared_ptr<ISensor> sensor) {
    std::lock_guard<std::mutex> lock(mutex);
    held = std::move(sensor);
  }
  // Outside the lock: the release waits for every SDK thread of the sensor.
  void Release() {
    std::shared_ptr<ISensor> last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::swap(last, held);
    }
    last.reset();
  }

  std::mutex mutex;
  std::shared_ptr<ISensor> held;
};

TEST_F(SensorFactoryTest, BuildWithoutCallbacksSynchronisesOnceAndBuildsNoCamera) {
  // A camera address alone builds no camera either.
  for (bool cameraAddress : {false, true}) {
    // The same checks run with no setters and with only a camera address set.
    SCOPED_TRACE(cameraAddress ? "camera address only" : "no setters");
    log.Clear();
    size_t const framesBefore = fake.Frames().size();
    std::shared_ptr<ISensor> sensor;
    {
      SensorFactory factory;
      if (cameraAddress) factory.SetCameraIPAddress("192.168.10.3");
      sensor = Build(factory);
    }
    auto const frames = fake.Frames();
    ASSERT_EQ(frames.size(), framesBefore + 1);
    EXPECT_EQ(frames.back().id, STATUS_REQUEST);
    // The build's one status request carries a single zero byte.
    EXPECT_EQ(frames.back().payload, Bytes{0});
    EXPECT_EQ(sensor->GetSerialNumber().GetRawValue(), SERIAL);
    EXPECT_EQ(sensor->GetCurrentState(), SensorState::Idle);
    EXPECT_EQ(sensor->GetCamera(), nullptr);
    EXPECT_TRUE(log.Contains(L"Sensor Factory: Building sensor for IP: 127.0.0.1 and port: " +
                             std::to_wstring(fake.Port())));
    EXPECT_TRUE(log.Contains(L"Sensor fully constructed"));
    // "amera" matches both "Camera" and "camera", so no camera line was logged at all.
    EXPECT_FALSE(log.Contains(L"amera"));

    // Without a callback a point cloud is taken and dropped.
    fake.SendFrame(POINT_CLOUD, Line(0));
    // Barrier makes sure the point cloud was dispatched before the release, so the summary counts
    // it.
    Barrier();
    sensor.reset();
    // These summary lines are logged when the sensor is released: 1 received, none reported.
    EXPECT_TRUE(log.WaitFor(L"Received 1 point clouds in total."));
    EXPECT_TRUE(log.WaitFor(L"Reported 0 point clouds to the customer."));
  }
}

TEST_F(SensorFactoryTest, DefaultRingQueues111PointCloudsBehindTheOneBeingDelivered) {
  std::shared_ptr<ISensor> sensor;
  {
    SensorFactory factory;
    factory.SetPointCloudCallback(clouds.Callback());
    sensor = Build(factory);
  }
  clouds.Hold();
  fake.SendFrame(POINT_CLOUD, Line(0));
  ASSERT_TRUE(clouds.WaitUntilBlocked());
  for (size_t i = 1; i <= 112; ++i) fake.SendFrame(POINT_CLOUD, Line(i));
  // Barrier makes sure all 112 were dispatched before the warning is counted.
  Barrier();
  // The first discard is reported at once, even within the first 10 seconds.
  EXPECT_EQ(log.Count(pelno::sdk::WARNING,
                      L"In the last 10 seconds 1 point clouds were discarded because the callback was busy."),
            1u);
  clouds.Release();

  ASSERT_TRUE(clouds.WaitForCount(112));
  sensor.reset();
  EXPECT_TRUE(log.WaitFor(L"Received 113 point clouds in total."));
  EXPECT_TRUE(log.WaitFor(L"Reported 112 point clouds to the customer."));
  auto const delivered = clouds.Take();
  ASSERT_EQ(delivered.size(), 112u);
  // delivered[i] must be line i, so indexes 0 to 111 arrive in order and the newest line, 112, was
  // the one dropped.
  for (size_t i = 0; i < delivered.size(); ++i) {
    EXPECT_EQ(PointCloudStream{}.IndexOf(delivered[i]->GetMetaData()), i);
  }
}

TEST_F(SensorFactoryTest, RingOfZeroOrOneSlotDropsEveryPointCloudAndTheSensorStillWorks) {
  // With 0 or 1 slots none of the three lines reaches the callback.
  for (unsigned long slots : {0ul, 1ul}) {
    SCOPED_TRACE("slots " + std::to_string(slots));
    log.Clear();
    std::shared_ptr<ISensor> sensor;
    {
      SensorFactory factory;
      factory.SetPointCloudCallback(clouds.Callback());
      factory.SetPointCloudBufferSize(slots);
      sensor = Build(factory);
    }
    for (size_t i = 0; i < 3; ++i) fake.SendFrame(POINT_CLOUD, Line(i));
    // GetErrors needs an answer from the fake, so it shows the sensor still handles commands after
    // the drops.
    EXPECT_TRUE(sensor->GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS).empty());
    sensor.reset();
    // Three received, none reported, and the sink stayed empty.
    EXPECT_TRUE(log.WaitFor(L"Received 3 point clouds in total."));
    EXPECT_TRUE(log.WaitFor(L"Reported 0 point clouds to the customer."));
    EXPECT_EQ(clouds.Count(), 0u);
  }
}

TEST_F(SensorFactoryTest, BuildFailuresReachTheCaller) {
  SensorFactory factory;
  uint16_t closedPort = 0;
  {
    FakeSensor gone;
    // This fake's port is closed when it leaves scope, so connecting to it is refused.
    closedPort = gone.Port();
  }
  ExpectFailure([&] { factory.Build("127.0.0.1", closedPort); }, pelno::sdk::CONNECTION_FAILED, "Connection refused");

  // 65536 + port would reach the fake sensor itself if it were cut to 16 bits.
  for (int port : {0, -1, 65536 + int(fake.Port())}) {
    ExpectFailure([&] { factory.Build("127.0.0.1", port); }, pelno::sdk::CONNECTION_FAILED,
                  "Invalid port " + std::to_string(port) + ". The port must be between 1 and 65535.");
  }
  EXPECT_EQ(fake.Connections(), 0u);

  // The empty label makes the name invalid without asking any name server.
  EXPECT_THROW(factory.Build("unresolvable..invalid", 4000), std::system_error);

  // Answers the status request with a six-zero-byte payload; the build must reject its size as
  // PAYLOAD_INCORRECT.
  fake.SetResponder(STATUS_REQUEST, [](FakeSensor::Frame const&) {
    return std::vector<Bytes>{BuildFrame(STATUS_RESPONSE, 0, Bytes(6, 0))};
  });
  ExpectFailure([&] { Build(factory); }, pelno::sdk::PAYLOAD_INCORRECT,
                "Payload size of sensor status response does not match expectations. Possibly there is a version "
                "mismatch.");
}

TEST_F(SensorFactoryTest, TwoBuildsGiveTwoIndependentSensors) {
  FakeSensor second;
  // The second fake answers with a different serial, so the two sensors can be told apart.
  second.AnswerLikeASensor(SERIAL + 1);
  SensorFactory factory;
  Wire(factory);
  auto first = Build(factory);
  auto other = factory.Build("127.0.0.1", second.Port());
  ASSERT_NE(first, other);
  EXPECT_EQ(first->GetSerialNumber().GetRawValue(), SERIAL);
  EXPECT_EQ(other->GetSerialNumber().GetRawValue(), SERIAL + 1);

  first->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(first->GetCurrentState(), SensorState::Running);
  EXPECT_EQ(other->GetCurrentState(), SensorState::Idle);
  // The second fake saw only its build's status request: Start on the first sensor went to the
  // first fake alone.
  EXPECT_EQ(second.Frames().size(), 1u);

  // The factory still holds parts of the second graph, none of the first.
  first.reset();
  // Releasing the first sensor closes only its own connection; the second sensor keeps working on
  // its single connection.
  EXPECT_TRUE(fake.WaitForClientClose());
  other->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_TRUE(other->GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS).empty());
  EXPECT_EQ(other->GetCurrentState(), SensorState::Running);
  EXPECT_EQ(second.Connections(), 1u);
  EXPECT_TRUE(errors.Errors().empty());
}

TEST_F(SensorFactoryTest, SensorOutlivesItsFactoryAndDrivesTheFakeSensor) {
  PointCloudStream stream;
  // Lines flow at 2000 per second and only while the fake is in the running state, so none before
  // Start.
  stream.linesPerSecond = 2000;
  stream.onlyWhileRunning = true;
  fake.StartStreaming(stream);
  auto sensor = BuildWired();
  EXPECT_EQ(fake.StreamedLines(), 0u);

  sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Running);
  ASSERT_TRUE(clouds.WaitForCount(20));
  EXPECT_TRUE(sensor->GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS).empty());
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Running);

  // An error frame and an alert frame must reach the error and alert sinks, as PAYLOAD_INCORRECT
  // and (Temperature, true).
  fake.SendFrame(SENSOR_ERROR_PAYLOAD_INCORRECT, {0});
  fake.SendFrame(ALERT_TEMPERATURE, {0, 1});
  ASSERT_TRUE(errors.WaitForCount(1));
  EXPECT_EQ(errors.Errors()[0].code, pelno::sdk::PAYLOAD_INCORRECT);
  ASSERT_TRUE(alerts.WaitForCount(1));
  EXPECT_EQ(alerts.All()[0], (AlertEvent{Alert::Temperature, true}));

  sensor->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(sensor->GetCurrentState(), SensorState::Idle);
  // Every line went out before the stop answer, and the sensor dispatched them before it.
  size_t const streamed = fake.StreamedLines();
  EXPECT_TRUE(sensor->GetErrors(DEFAULT_STATE_CHANGE_TIMEOUT_MS).empty());
  EXPECT_EQ(fake.StreamedLines(), streamed);
  ASSERT_TRUE(clouds.WaitForCount(streamed));
  EXPECT_EQ(clouds.Count(), streamed);

  // Build's status request, Start, GetErrors, Stop and GetErrors again. Each frame carries a
  // counter rising from 0, and each is 33 bytes long.
  std::vector<uint32_t> const commands{STATUS_REQUEST, START, STATUS_REQUEST, STOP, STATUS_REQUEST};
  auto const frames = fake.Frames();
  ASSERT_EQ(frames.size(), commands.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, commands[i]);
    EXPECT_EQ(frames[i].counter, i);
    EXPECT_EQ(frames[i].bytes.size(), 33u);
  }

  sensor.reset();
  EXPECT_TRUE(fake.WaitForClientClose());
}

TEST_F(SensorFactoryTest, ReleaseDuringAStateEventWaitsForItAndTearsDownOnTheReleasingThread) {
  // Every callback holds a copy of `token`; use_count 1 at the end shows all of them were
  // destroyed.
  auto token = std::make_shared<int>(0);
  std::shared_ptr<ISensor> sensor;
  {
    SensorFactory factory;
    factory.SetPointCloudCallback([token](std::unique_ptr<IPointCloud>) {});
    factory.SetErrorCallback([token](Exception const&) {});
    factory.SetAlertCallback([token](Alert, std::optional<bool>) {});
    sensor = Build(factory);
  }

  // Holds the receive thread inside the sensor's state event until the
  // sensor's destructor has started on the releasing thread.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool destructing = false;
    std::thread::id destructorThread;
  };
  auto gate = std::make_shared<Gate>();
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  // The first "Sensor moved to new state" message blocks its thread for up to 5 s until the
  // destructor logs. That message records which thread the destructor ran on.
  pelno::sdk::SetLogCallBack([gate](pelno::sdk::Severity const&, std::wstring const& message) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    if (!gate->entered && message.find(L"Sensor moved to new state") != std::wstring::npos) {
      gate->entered = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 5s, [&] { return gate->destructing; });
    } else if (message.find(L"Destructing Sensor") != std::wstring::npos) {
      gate->destructing = true;
      gate->destructorThread = std::this_thread::get_id();
      gate->changed.notify_all();
    }
  });

  // The idle-state frame raises the state event whose log line closes the gate.
  fake.SendFrame(STATE_IDLE, {0});
  {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The release starts only once the receive thread is held inside the state event.
    ASSERT_TRUE(gate->changed.wait_for(lock, 5s, [&] { return gate->entered; }));
  }
  // reset runs on its own thread, whose id is recorded; the destructor must run there, not on the
  // held receive thread.
  std::thread releaser([&] { sensor.reset(); });
  std::thread::id const releasingThread = releaser.get_id();
  releaser.join();
  // Unhooked so later log lines no longer go through this gate.
  pelno::sdk::SetLogCallBack(nullptr);

  EXPECT_EQ(gate->destructorThread, releasingThread);
  // Everything, the client's callbacks included, is gone once the release returns.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_TRUE(fake.WaitForClientClose());
}

TEST_F(SensorFactoryTest, ErrorCallbackMayReleaseTheLastReferenceOnTheReceiveThread) {
  struct Holder {
    std::mutex mutex;
    std::shared_ptr<ISensor> sensor;
  };
  auto holder = std::make_shared<Holder>();
  auto token = std::make_shared<int>(0);
  {
    SensorFactory factory;
    factory.SetPointCloudCallback([token](std::unique_ptr<IPointCloud>) {});
    // The last reference is moved out under the lock. `last` is declared before `lock`, so the
    // lock is released first and only then is the sensor destroyed on the receive thread.
    factory.SetErrorCallback([holder, token](Exception const&) {
      std::shared_ptr<ISensor> last;
      std::lock_guard<std::mutex> lock(holder->mutex);
      std::swap(last, holder->sensor);
    });
    auto built = Build(factory);
    // Stored under the lock because the error callback may run on the receive thread at any time.
    std::lock_guard<std::mutex> lock(holder->mutex);
    holder->sensor = std::move(built);
  }
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);

  // A state-change error with no command waiting goes to the error callback.
  fake.SendFrame(UNABLE_TO_START, {0});
  EXPECT_TRUE(log.WaitFor(L"Destructing Sensor"));
  EXPECT_TRUE(fake.WaitForClientClose());
  // The receive thread tears its connection down last, after it was handed on for joining.
  EXPECT_TRUE(log.WaitFor(L"Destroying TCPConnection"));
  // Polled because the receive thread drops its callback copies after the connection is gone.
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return token.use_count() == 1; }));

  // The next connection joins that thread.
  auto next = BuildWired();
  // Start succeeding shows the SDK still serves new sensors after the self-release.
  next->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(next->GetCurrentState(), SensorState::Running);
}

TEST_F(SensorFactoryTest, PointCloudCallbackMayReleaseTheLastReference) {
  auto owner = std::make_shared<LastReference>();
  auto token = std::make_shared<int>(0);
  {
    SensorFactory factory;
    // Runs on the delivery thread and drops the only reference from there.
    factory.SetPointCloudCallback([owner, token](std::unique_ptr<IPointCloud>) { owner->Release(); });
    factory.SetErrorCallback(errors.Callback());
    owner->Keep(Build(factory));
  }
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);

  fake.SendFrame(POINT_CLOUD, Line(0));
  EXPECT_TRUE(log.WaitFor(L"Destructing Sensor"));
  EXPECT_TRUE(fake.WaitForClientClose());
  // The delivery thread finishes the teardown after the callback has returned.
  EXPECT_TRUE(log.WaitFor(L"Reported 1 point clouds to the customer."));
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return token.use_count() == 1; }));
  // Releasing the sensor from the callback reached no error callback.
  EXPECT_TRUE(errors.Errors().empty());

  // The next connection joins that thread.
  auto next = BuildWired();
  next->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  EXPECT_EQ(next->GetCurrentState(), SensorState::Running);
}

// The receive thread is inside a dispatch, holding the handler list, while the
// point-cloud callback releases the sensor and with it the connection. Were the
// handler list let go of first, the receive thread would drop its last
// reference and wait for the delivery thread, which waits for it.
TEST_F(SensorFactoryTest, PointCloudCallbackMayReleaseTheLastReferenceWhileTheReceiveThreadDispatches) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool dispatching = false;
    bool linkClosing = false;
    std::vector<std::wstring> lines;
  };
  auto gate = std::make_shared<Gate>();
  auto owner = std::make_shared<LastReference>();
  auto token = std::make_shared<int>(0);
  {
    SensorFactory factory;
    // Waits until the receive thread is held inside the unhandled frame's dispatch, then drops the
    // last reference.
    factory.SetPointCloudCallback([gate, owner, token](std::unique_ptr<IPointCloud>) {
      {
        std::unique_lock<std::mutex> lock(gate->mutex);
        gate->changed.wait_for(lock, 5s, [&] { return gate->dispatching; });
      }
      owner->Release();
    });
    factory.SetErrorCallback(errors.Callback());
    owner->Keep(Build(factory));
  }

  std::wstring const unhandled = L"Received message " + std::to_wstring(UNHANDLED_ID);
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  // Holds the receive thread inside the dispatch of the unhandled frame until the link is being torn down.
  pelno::sdk::SetLogCallBack([gate, unhandled](pelno::sdk::Severity const&, std::wstring const& message) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->lines.push_back(message);
    if (!gate->dispatching && message.find(unhandled) != std::wstring::npos) {
      gate->dispatching = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, 5s, [&] { return gate->linkClosing; });
    } else if (message.find(L"Destroying TCPConnection") != std::wstring::npos) {
      gate->linkClosing = true;
      gate->changed.notify_all();
    }
  });

  // The point cloud goes first, so its callback is already waiting when the unhandled frame's
  // dispatch opens the gate.
  fake.SendFrame(POINT_CLOUD, Line(0));
  fake.SendFrame(UNHANDLED_ID, {0});
  // Both results are taken before the log callback is unhooked, so the gate stays in place for the
  // whole teardown.
  bool const closed = fake.WaitForClientClose();
  bool const finished = pelno::test::WaitUntil([&] { return token.use_count() == 1; });
  pelno::sdk::SetLogCallBack(nullptr);

  EXPECT_TRUE(closed);
  EXPECT_TRUE(finished);
  std::lock_guard<std::mutex> lock(gate->mutex);
  EXPECT_TRUE(gate->dispatching);
  EXPECT_TRUE(gate->linkClosing);
  // The summary line appears once, so the teardown ran once.
  EXPECT_EQ(std::count(gate->lines.begin(), gate->lines.end(), L"Reported 1 point clouds to the customer."), 1);
  EXPECT_TRUE(errors.Errors().empty());
  // Joins any thread handed on for later joining, so none outlives this test.
  pelno::utilities::DeferredJoins::Instance().JoinAll();
}

}  // namespace
