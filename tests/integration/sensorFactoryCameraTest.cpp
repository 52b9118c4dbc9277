/*
 * Checks that SensorFactory attaches a camera from a simulated camera platform when an image
 * callback and a camera address are set. SetUp and TearDown reset the simulator, and SetUp adds a
 * decoy camera at another address. WireCamera adds an image sink and the camera address to the
 * fixture's usual sinks. One test builds, streams a single frame and releases; the other checks
 * that camera failures come after the sensor's status request.
 */
#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <functional>
#include <memory>
#include <string>

#include "pelno/sdk/camera.h"
#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/cameraSinks.h"
#include "support/expectFailure.h"

using pelno::sdk::ISensor;
using pelno::sdk::SensorFactory;
using pelno::test::ExpectFailure;
using namespace std::chrono_literals;

namespace {

// The failure test expects this to be the only frame a build sends.
constexpr uint32_t STATUS_REQUEST = 0x6000;

class SensorFactoryCamera : public pelno::test::SensorFactoryTest {
 protected:
  static constexpr char const* IP = "192.168.10.3";
  static constexpr char const* CAMERA_SERIAL = "CAM-0002";

  void SetUp() override {
    SensorFactoryTest::SetUp();
    ArenaSim::Reset();
    ArenaSim::LimitImageWait(20ms);
    // Because of this decoy, the CAMERA_SERIAL check at 125 fails if the factory takes any camera
    // other than the one at IP.
    ArenaSim::AddCamera("192.168.10.2", "CAM-0001");
  }
  void TearDown() override { ArenaSim::Reset(); }

  void WireCamera(SensorFactory& factory) {
    Wire(factory);
    factory.SetImageCallback(images.Callback());
    factory.SetCameraIPAddress(IP);
  }

  pelno::test::ImageSink images;
};

TEST_F(SensorFactoryCamera, ImageCallbackAttachesTheCameraWithoutStartingIt) {
  auto target = ArenaSim::AddCamera(IP, CAMERA_SERIAL);
  std::shared_ptr<ISensor> sensor;
  {
    SensorFactory factory;
    WireCamera(factory);
    factory.SetImageOutputFormat(pelno::sdk::RGB8);
    // The factory dies in this scope, so the sensor alone must keep the camera usable.
    sensor = Build(factory);
  }
  auto camera = sensor->GetCamera();
  ASSERT_NE(camera, nullptr);
  EXPECT_EQ(camera->GetCameraId(), CAMERA_SERIAL);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_FALSE(target.IsStreaming());
  EXPECT_TRUE(log.Contains(L"Sensor Factory: Building camera for IP: 192.168.10.3"));
  EXPECT_TRUE(log.Contains(L"Camera successfully created and attached to sensor"));

  camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  target.EmitFrame();
  ASSERT_TRUE(images.WaitForCount(1));
  EXPECT_EQ(images.MetaData()[0].pixelFormat, pelno::sdk::RGB8);
  camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);

  // The sensor holds the only other reference.
  camera.reset();
  // Dropping the last sensor reference must also close the simulated camera.
  sensor.reset();
  EXPECT_FALSE(target.IsOpen());
  EXPECT_TRUE(errors.Errors().empty());
}

TEST_F(SensorFactoryCamera, CameraFailuresThrowCodeZeroAfterTheSensorIsSynchronised) {
  struct Case {
    char const* name;
    std::string failOpenSystem;
    std::string text;
    bool prefix;
    std::wstring detail;
  };
  Case const cases[] = {
      // First: only a process that has not opened the platform yet can see it fail to open.
      {"platform failure", "no network interface", "Failed to create camera: no network interface", false, L""},
      {"no camera at the address", "", "Failed to create camera: ", true, L"No cameras found"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // An opened platform cannot fail to open again, so the platform case only runs while this
    // process has not opened it. It is listed first for that reason.
    if (!c.failOpenSystem.empty() && ArenaSim::IsSystemOpen()) continue;
    ArenaSim::FailOpenSystem(c.failOpenSystem);
    // Baselines, because the fake sensor and the log persist across the cases.
    size_t const framesBefore = fake.Frames().size();
    size_t const errorLinesBefore = log.Count(pelno::sdk::ERROR, L"Failed to create camera: ");
    SensorFactory factory;
    WireCamera(factory);
    ExpectFailure([&] { Build(factory); }, pelno::sdk::CONNECTION_FAILED, c.text, c.prefix);
    auto const frames = fake.Frames();
    // Exactly one new frame, the status request, so the sensor was synchronised before the camera
    // step threw.
    ASSERT_EQ(frames.size(), framesBefore + 1);
    EXPECT_EQ(frames.back().id, STATUS_REQUEST);
    EXPECT_EQ(log.Count(pelno::sdk::ERROR, L"Failed to create camera: "), errorLinesBefore + 1);
    if (!c.detail.empty()) {
      EXPECT_EQ(log.Count(pelno::sdk::ERROR, c.detail), 1u);
    }
  }
}

}  // namespace
