/*
 * Exercises the camera driver against two simulated cameras and checks how connecting,
 * configuring, starting and stopping behave, and what each failure leaves behind. Each test starts
 * from the fixture's fresh simulation. A test either builds its own driver or takes the fixture's
 * through Connected() or Streaming(), which set the sinks, choose the output format and
 * initialize. The simulator's control API injects failures into system open, device creation,
 * feature reads and writes, and stream start or stop. It also records feature writes, so a test
 * can assert both the error a call throws and the exact device traffic it caused. Log lines are
 * counted through the captured log by severity and text.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "simulatedCamera.h"

namespace pelno::test {
namespace {

using ArenaSim::NodeMap;
using pelno::camera::Camera;
using pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS;
using pelno::sdk::Severity;

// Adds a lookup over the target camera's recorded writes to the shared fixture.
class CameraDriver : public SimulatedCameraTest {
 protected:
  // Compares whole write records, so the node map, feature name and value must all match, with the
  // record's flag set to true.
  bool Wrote(std::string const& name, ArenaSim::Value const& value, NodeMap map = NodeMap::Camera) const {
    // Held in a local so both iterators walk the same sequence.
    auto const writes = target->Writes();
    return std::find(writes.begin(), writes.end(), ArenaSim::WriteRecord{map, name, value, true}) != writes.end();
  }
};

// A failed system open must reach the caller as the GenICam exception with the injected
// description, and a later camera must open the system once the failure is cleared.
TEST_F(CameraDriver, AFailedSystemOpenReachesTheCallerAndTheNextCameraOpensIt) {
  // Once open, the system stays open across tests, so the injected failure can only be seen if no
  // earlier test in this process opened it.
  if (ArenaSim::IsSystemOpen()) GTEST_SKIP() << "this process has opened the system already";
  ArenaSim::FailOpenSystem("no network interface");
  try {
    // Constructing the driver already opens the system, so the failure surfaces here, before any
    // Initialize.
    Camera driver(IP, 10);
    ADD_FAILURE() << "the camera was built without a system";
  } catch (GenICam::GenericException const& e) {
    EXPECT_STREQ(e.GetDescription(), "no network interface");
  }
  // An empty description clears the injected failure; the later tests clear theirs the same way.
  ArenaSim::FailOpenSystem("");
  Connected();
  EXPECT_TRUE(ArenaSim::IsSystemOpen());
  EXPECT_TRUE(target->IsOpen());
}

// Initialize opens only the camera at the driver's address; the other camera on the network stays
// closed.
TEST_F(CameraDriver, InitializeOpensOnlyTheCameraWithTheAddressAndConfiguresIt) {
  Camera& driver = Connected();
  EXPECT_FALSE(other->IsOpen());
  EXPECT_TRUE(target->IsOpen());
  EXPECT_EQ(driver.GetCameraId(), SERIAL);
  EXPECT_EQ(driver.GetCameraIdW(), L"CAM-0002");
  EXPECT_FALSE(driver.IsStreaming());
  // Connecting writes this key into the transport-layer device map; the test checks only that
  // exactly this value reached the device.
  EXPECT_TRUE(Wrote("CcpSwitchoverKey", int64_t{0x2A50}, NodeMap::TransportLayerDevice));
  // Each log line is expected exactly once, so a connect must not repeat its version or connection
  // message.
  EXPECT_EQ(log.Count(Severity::INFO, L"Using camera SDK version: 1.0.0 (simulated)"), 1u);
  EXPECT_EQ(log.Count(Severity::INFO, L"Connected to camera with Serial Number: CAM-0002 at IP: 192.168.10.3"), 1u);
}

TEST_F(CameraDriver, ASerialNumberThatIsNotUtf8IsShownLenientlyAndTheCameraConnects) {
  // A byte that is never valid in UTF-8, placed inside the serial number.
  std::string const serial = "CAM-\xff" "02";
  ArenaSim::RemoveCamera(SERIAL);
  target.emplace(ArenaSim::AddCamera(IP, serial));
  Camera& driver = Connected();
  EXPECT_TRUE(target->IsOpen());
  // The narrow id keeps the raw bytes; only the wide id and the log line replace the bad byte with
  // U+FFFD.
  EXPECT_EQ(driver.GetCameraId(), serial);
  EXPECT_EQ(driver.GetCameraIdW(), L"CAM-\uFFFD02");
  EXPECT_EQ(log.Count(Severity::INFO, L"Connected to camera with Serial Number: CAM-\uFFFD02 at IP: 192.168.10.3"),
            1u);
  // Streaming still works, so the serial's encoding blocks nothing past the connect.
  driver.Start(DEFAULT_CAMERA_TIMEOUT_MS);
  target->EmitFrame();
  EXPECT_TRUE(images.WaitForCount(1));
}

// Addresses are compared as text: a leading zero, a surrounding space, a longer address and empty
// text all find no camera and open nothing.
TEST_F(CameraDriver, AnAddressIsMatchedOnlyByItsExactText) {
  for (std::string const address : {"192.168.010.3", " 192.168.10.3", "192.168.10.3 ", "192.168.10.30", ""}) {
    SCOPED_TRACE("address '" + address + "'");
    Camera driver(address, 10);
    ExpectFailure([&] { driver.Initialize(); }, pelno::sdk::CONNECTION_FAILED, "No cameras found");
    EXPECT_FALSE(other->IsOpen());
    EXPECT_FALSE(target->IsOpen());
  }
  // With no camera on the network the error is the same, and the initial scan also logs one
  // warning.
  ArenaSim::Reset();
  Camera alone(IP, 10);
  ExpectFailure([&] { alone.Initialize(); }, pelno::sdk::CONNECTION_FAILED, "No cameras found");
  EXPECT_EQ(log.Count(Severity::WARNING, L"Camera::Connect: No devices found during initial scan."), 1u);
}

// Each injected connect failure gives the same error text, leaves the device closed and the id
// empty, and makes Start refuse.
TEST_F(CameraDriver, AFailedConnectLeavesNoDeviceOpenAndNothingToUse) {
  struct Case {
    char const* name;
    // Simulator member that injects the failure; it is called with a description to set the
    // failure and with an empty one to clear it.
    void (ArenaSim::SimulatedCamera::*fail)(std::string const&);
  };
  for (Case const& c : {Case{"creation", &ArenaSim::SimulatedCamera::FailDeviceCreation},
                        Case{"serial number", &ArenaSim::SimulatedCamera::FailSerialNumberRead}}) {
    SCOPED_TRACE(c.name);
    ((*target).*c.fail)("device refused");
    {
      // Scoped so this driver is destroyed before the failure is cleared and the next case runs.
      Camera driver(IP, 10);
      ExpectFailure([&] { driver.Initialize(); }, pelno::sdk::CONNECTION_FAILED,
                    "Failed to create device at IP 192.168.10.3: device refused");
      EXPECT_FALSE(target->IsOpen());
      // No id is kept from a connect that failed.
      EXPECT_EQ(driver.GetCameraId(), "");
      ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                    "Camera not connected");
    }
    ((*target).*c.fail)("");
  }
  // The camera is free again for the next driver.
  Connected();
  EXPECT_TRUE(target->IsOpen());
}

// Whether configuring fails on the trigger source read or on the switchover key write, the driver
// closes the camera, keeps no id and refuses Start and HasWriteAccess. The same object must then
// connect once the failure is gone.
TEST_F(CameraDriver, AFailedConfigurationClosesTheCameraAndLeavesNothingToStart) {
  struct Case {
    char const* name;
    NodeMap map;
    char const* feature;
    bool read;
    std::string description;
    std::string expected;  // code 27's text; empty: the GenICam exception itself
  };
  // A failed trigger source read becomes UNKNOWN_ERROR, whose text is this prefix followed by the
  // camera's description unchanged.
  std::string const readFailure =
      "CameraConfig_Arena::GetNodeValue: Failed to get 'TriggerSource' (ignoring and "
      "continuing). Details: ";
  // The second read case carries a description that is not UTF-8, which must pass through into the
  // error text byte for byte.
  std::vector<Case> const cases{
      {"trigger source read", NodeMap::Camera, "TriggerSource", true, "register read timed out",
       readFailure + "register read timed out"},
      {"read with a description that is not UTF-8", NodeMap::Camera, "TriggerSource", true, "bad \xff register",
       readFailure + "bad \xff register"},
      {"switchover key write", NodeMap::TransportLayerDevice, "CcpSwitchoverKey", false, "key rejected", ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The log and the image sink outlive each case, so both are emptied to keep the counts below
    // per case.
    log.Clear();
    images.Clear();
    // One injector both sets and clears, so the failure cleared later is the same feature that was
    // failed.
    auto const inject = [&](std::string const& description) {
      if (c.read) {
        target->FailReads(c.map, c.feature, description);
      } else {
        target->FailWrites(c.map, c.feature, description);
      }
    };
    inject(c.description);
    // Stream starts count across cases on the same camera, so this case compares against the count
    // taken before it.
    uint64_t const streamStarts = target->StreamStarts();
    Camera driver(IP, 10);
    driver.SetImageCallback(images.Callback());
    // An empty expectation selects the write case, where the GenICam exception escapes as it is
    // instead of being wrapped.
    if (c.expected.empty()) {
      try {
        driver.Initialize();
        ADD_FAILURE() << "Initialize succeeded";
      } catch (GenICam::GenericException const& e) {
        EXPECT_EQ(e.GetDescription(), c.description);
      }
    } else {
      ExpectFailure([&] { driver.Initialize(); }, pelno::sdk::UNKNOWN_ERROR, c.expected);
    }
    EXPECT_FALSE(target->IsOpen());
    EXPECT_EQ(driver.GetCameraId(), "");
    // Whichever step failed, the driver closes the camera again and warns exactly once.
    EXPECT_EQ(log.Count(Severity::WARNING, L"Camera::Connect: Configuring the camera failed; it was closed again."),
              1u);
    ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                  "Camera not connected");
    ExpectFailure([&] { driver.HasWriteAccess(); }, pelno::sdk::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED,
                  "Camera configuration not initialized. Cannot check write access.");
    EXPECT_FALSE(driver.IsStreaming());
    EXPECT_EQ(target->StreamStarts(), streamStarts);

    // Nothing half-done is left behind: once the camera behaves, the same object connects and streams.
    inject("");
    // The same object connects after a failed attempt, so nothing set during that attempt blocks a
    // second Initialize.
    driver.Initialize();
    EXPECT_EQ(driver.GetCameraId(), SERIAL);
    driver.Start(DEFAULT_CAMERA_TIMEOUT_MS);
    target->EmitFrame();
    EXPECT_TRUE(images.WaitForCount(1));
  }
}

// Connect alone opens the camera but is not a full Initialize, so Start and StartListening both
// refuse and the stream is never started or asked for images.
TEST_F(CameraDriver, StartIsRefusedWhileNoProcessingThreadRuns) {
  Camera driver(IP, 10);
  driver.SetImageCallback(images.Callback());
  driver.Connect();
  ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                "Camera not initialized");
  ExpectFailure([&] { driver.StartListening(); }, pelno::sdk::UNABLE_TO_START, "Camera not initialized");
  EXPECT_FALSE(driver.IsStreaming());
  EXPECT_EQ(target->StreamStarts(), 0u);
  EXPECT_EQ(target->ImageRequests(), 0u);
  // Only the connect's stream settings: no bandwidth step of a start.
  EXPECT_EQ(target->Writes(NodeMap::Stream).size(), 3u);
}

// Without a connection each operation throws its own code and text, and none of them opens the
// device or writes to it.
TEST_F(CameraDriver, OperationsWithoutAConnectionFailWithTheirCodes) {
  Camera driver(IP, 10);
  using pelno::sdk::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED;
  struct Case {
    // A std::function per case lets each lambda capture the driver by reference.
    std::function<void()> call;
    pelno::sdk::SensorError code;
    std::string text;
  };
  std::vector<Case> const cases{
      {[&] { driver.ResetConfiguration(); }, ACTION_ILLEGAL_SENSOR_NOT_INITIALISED,
       "Camera configuration not initialized. Cannot reset configuration."},
      {[&] { driver.SetExposureTimeUs(10000); }, ACTION_ILLEGAL_SENSOR_NOT_INITIALISED,
       "Camera configuration not initialized. Cannot set exposure time."},
      {[&] { driver.GetExposureTimeUs(); }, ACTION_ILLEGAL_SENSOR_NOT_INITIALISED,
       "Camera configuration not initialized. Cannot get exposure time."},
      {[&] { driver.HasWriteAccess(); }, ACTION_ILLEGAL_SENSOR_NOT_INITIALISED,
       "Camera configuration not initialized. Cannot check write access."},
      {[&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START, "Camera not connected"},
      {[&] { driver.Stop(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_STOP,
       "Camera/acquisition is not running"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectFailure(c.call, c.code, c.text);
  }
  // Checked after all cases, so it shows that no failed call along the way opened the device or
  // wrote anything.
  EXPECT_FALSE(target->IsOpen());
  EXPECT_TRUE(target->Writes().empty());
}

TEST_F(CameraDriver, ExposureAndConfigurationGoThroughTheCamerasFeatures) {
  Camera& driver = Connected();
  target->ClearWrites();
  // An exposure of 0 selects automatic exposure: a trigger delay of 0.0 is written first, then
  // ExposureAuto is set to Continuous, and nothing else is written.
  driver.SetExposureTimeUs(0);
  EXPECT_EQ(target->Writes(), (std::vector<ArenaSim::WriteRecord>{
                                  {NodeMap::Camera, "TriggerDelay", 0.0, true},
                                  {NodeMap::Camera, "ExposureAuto", std::string("Continuous"), true}}));

  // A non-zero exposure turns auto off, sets ExposureTime to the value and writes a non-zero
  // trigger delay.
  driver.SetExposureTimeUs(10000);
  EXPECT_EQ(target->GetText("ExposureAuto"), "Off");
  EXPECT_DOUBLE_EQ(target->GetFloat("ExposureTime"), 10000.0);
  EXPECT_DOUBLE_EQ(target->GetFloat("TriggerDelay"), 229292.8 - 5000.0);

  // Truncated toward zero; values a uint32 cannot hold end at its bounds.
  for (auto const& [reported, expected] : std::vector<std::pair<double, uint32_t>>{
           {9999.9, 9999u}, {25.952, 25u}, {-1.0, 0u}, {5e9, std::numeric_limits<uint32_t>::max()}}) {
    // The getter reads this float back from the device on each call and narrows it; for example
    // 9999.9 gives 9999.
    target->SetValue(NodeMap::Camera, "ExposureTime", reported);
    EXPECT_EQ(driver.GetExposureTimeUs(), expected) << reported;
  }

  EXPECT_TRUE(driver.HasWriteAccess());
  // Access is read from the device on each call, so denying it changes the very next answer.
  target->DenyWriteAccess();
  EXPECT_FALSE(driver.HasWriteAccess());
  // Access is restored so the reset below can write.
  target->DenyWriteAccess(false);

  target->ClearWrites();
  driver.ResetConfiguration();
  // A reset rewrites the configuration in 18 feature writes, including the pixel format set back
  // to BayerRG12.
  EXPECT_EQ(target->Writes().size(), 18u);
  EXPECT_EQ(target->GetText("PixelFormat"), "BayerRG12");
}

TEST_F(CameraDriver, StopBeforeStartTouchesNoDevice) {
  Camera& driver = Connected();
  target->ClearWrites();
  ExpectFailure([&] { driver.Stop(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_STOP,
                "Camera/acquisition is not running");
  EXPECT_TRUE(target->Writes().empty());
  EXPECT_EQ(target->StreamStarts(), 0u);
  EXPECT_EQ(target->ImageRequests(), 0u);
  EXPECT_TRUE(target->IsOpen());
}

TEST_F(CameraDriver, StartStreamsWithAHundredBuffersAndStartsAgainAfterStop) {
  // RGB8 output is obtained from a BayerRG8 camera format, as the recorded write shows.
  Camera& driver = Streaming(pelno::sdk::RGB8);
  EXPECT_TRUE(driver.IsStreaming());
  EXPECT_TRUE(target->IsStreaming());
  // Start opens the stream with 100 buffers.
  EXPECT_EQ(target->StreamBufferCount(), 100u);
  EXPECT_TRUE(Wrote("PixelFormat", std::string("BayerRG8")));
  EXPECT_EQ(log.Count(Severity::INFO, L"Camera stream started."), 1u);
  target->EmitFrame();
  ASSERT_TRUE(images.WaitForCount(1));

  driver.Stop(DEFAULT_CAMERA_TIMEOUT_MS);
  EXPECT_FALSE(driver.IsStreaming());
  EXPECT_FALSE(target->IsStreaming());
  EXPECT_EQ(log.Count(Severity::INFO, L"Camera stream stopped."), 1u);
  // After a Stop, a second Stop fails just as one before any Start does.
  ExpectFailure([&] { driver.Stop(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_STOP,
                "Camera/acquisition is not running");

  // The same connection starts again, which brings the device's stream start count to 2.
  driver.Start(DEFAULT_CAMERA_TIMEOUT_MS);
  EXPECT_EQ(target->StreamStarts(), 2u);
  target->EmitFrame();
  ASSERT_TRUE(images.WaitForCount(2));
  // The second frame still carries the requested output format.
  EXPECT_EQ(images.MetaData().at(1).pixelFormat, pelno::sdk::RGB8);
}

TEST_F(CameraDriver, AnOutputTheCameraCannotDeliverIsRefusedAtStartAndNothingStreams) {
  // The camera now offers only Mono8 and BayerRG8, so RGB12, which needs BayerRG12, cannot be
  // produced.
  target->DefineEnumeration(ArenaSim::NodeMap::Camera, "PixelFormat", {"Mono8", "BayerRG8"}, "BayerRG8");
  Camera& driver = Connected(pelno::sdk::RGB12);
  // The refusal comes at Start, not at connect, and names the needed camera format, what the
  // camera offers and what could be delivered.
  ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                "Camera cannot deliver pixel format RGB12: it needs BayerRG12 from the camera, which offers Mono8, "
                "BayerRG8 (pixel formats it can deliver: BayerRG8, RGB8)");
  EXPECT_FALSE(driver.IsStreaming());
  EXPECT_EQ(target->StreamStarts(), 0u);
  // Asked for what it offers, the same camera streams.
  driver.SetImageOutputFormat(pelno::sdk::RGB8);
  driver.Start(DEFAULT_CAMERA_TIMEOUT_MS);
  target->EmitFrame();
  ASSERT_TRUE(images.WaitForCount(1));
  EXPECT_EQ(images.MetaData().at(0).pixelFormat, pelno::sdk::RGB8);
}

TEST_F(CameraDriver, StartTwiceFailsAndKeepsTheRunningStream) {
  Camera& driver = Streaming();
  // A second Start throws, but the first stream keeps running and the device was started only
  // once.
  ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                "Failed to start camera: ", true);
  EXPECT_TRUE(driver.IsStreaming());
  EXPECT_EQ(target->StreamStarts(), 1u);
  target->EmitFrame();
  EXPECT_TRUE(images.WaitForCount(1));
}

TEST_F(CameraDriver, StreamStartAndStopFailuresCarryTheCamerasDescription) {
  target->FailStreamStart("no bandwidth left");
  Camera& driver = Connected();
  ExpectFailure([&] { driver.Start(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_START,
                "Failed to start camera: no bandwidth left");
  EXPECT_FALSE(driver.IsStreaming());

  // The start failure is cleared and a stop failure set, so Start succeeds and only Stop fails.
  target->FailStreamStart("");
  target->FailStreamStop("link lost");
  driver.Start(DEFAULT_CAMERA_TIMEOUT_MS);
  ExpectFailure([&] { driver.Stop(DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_STOP,
                "Failed to stop camera: link lost");
  // The acquisition thread has ended all the same.
  EXPECT_FALSE(driver.IsStreaming());
}

TEST_F(CameraDriver, ASecondInitializeIsRefusedAndChangesNothing) {
  Camera& driver = Streaming();
  // Refused even while streaming, and the open camera and the running stream are left as they
  // were.
  ExpectFailure([&] { driver.Initialize(); }, pelno::sdk::SENSOR_ALREADY_INITIALIZED, "Camera already initialized");
  EXPECT_TRUE(target->IsOpen());
  EXPECT_TRUE(driver.IsStreaming());
  target->EmitFrame();
  EXPECT_TRUE(images.WaitForCount(1));
}

}  // namespace
}  // namespace pelno::test
