/*
 * Tests CameraConfig_Arena against the simulated Arena SDK by comparing the simulator's ordered
 * record of node writes, and the captured log lines, with expected lists. Each test gets a fresh
 * simulated camera and device from the fixture, calls one or more configuration methods, and then
 * inspects `camera->Writes()`, read-back node values and the log. Setup and teardown mirror each
 * other: the configuration object is released before its device is destroyed, and the system is
 * closed only when the fixture opened it. Parameterised suites cover the pixel-format choice for
 * bandwidth optimisation and the trigger-delay arithmetic of fixed exposure.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <memory>

#include "camera/cameraConfiguration.h"
#include "pelno/sdk/exception.h"
#include "support/logCapture.h"

namespace {

using ArenaSim::NodeMap;
using ArenaSim::WriteRecord;
using pelno::camera::CameraConfig_Arena;
using pelno::sdk::Severity;

// The final field records whether the simulator accepted the write; the helpers default it to
// accepted.
WriteRecord Camera(std::string name, ArenaSim::Value value) { return {NodeMap::Camera, std::move(name), value, true}; }
WriteRecord Stream(std::string name, ArenaSim::Value value) { return {NodeMap::Stream, std::move(name), value, true}; }
// TimestampLatch carries no value, so its write is a command execution; the expected lists show it
// as the first write of InitialConfiguration and OptimizeBandwidth.
WriteRecord Latch(bool accepted = true) { return {NodeMap::Camera, "TimestampLatch", std::monostate{}, accepted}; }

// Stream-node writes expected right after the latch, in this order, in both InitialConfiguration
// and OptimizeBandwidth.
std::vector<WriteRecord> StreamSettings() {
  return {Stream("StreamBufferHandlingMode", std::string("NewestOnly")), Stream("StreamAutoNegotiatePacketSize", true),
          Stream("StreamPacketResendEnable", true)};
}

class CameraConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears simulated cameras, node values and write records so nothing from an earlier test
    // appears in `Writes()`.
    ArenaSim::Reset();
    // Shares the process's system when other code already opened it.
    system = ArenaSim::CurrentSystem();
    if (system == nullptr) {
      system = Arena::OpenSystem();
      ownsSystem = true;
    }
    // The camera must be added before UpdateDevices so discovery lists it; `at(0)` throws if
    // discovery found nothing.
    camera = std::make_unique<ArenaSim::SimulatedCamera>(ArenaSim::AddCamera("192.168.10.2", "CAM-0001"));
    system->UpdateDevices(100);
    device = system->CreateDevice(system->GetDevices().at(0));
    // The configuration keeps the raw device pointer, which is why TearDown resets it before
    // DestroyDevice.
    config = std::make_unique<CameraConfig_Arena>(device);
  }
  void TearDown() override {
    config.reset();
    system->DestroyDevice(device);
    // A system borrowed from other code in the process is left open for that code.
    if (ownsSystem) Arena::CloseSystem(system);
    ArenaSim::Reset();
  }

  // Lines whose message is exactly the text.
  std::size_t Exactly(Severity severity, std::wstring const& text) const {
    // `log.Count` is used with message fragments such as "Details: no stream channel", so this
    // exact-match count is used wherever a longer message must not also match.
    std::size_t n = 0;
    for (auto const& line : log.Lines()) n += (line.severity == severity && line.message == text) ? 1 : 0;
    return n;
  }

  pelno::test::LogCapture log;
  Arena::ISystem* system = nullptr;
  bool ownsSystem = false;
  Arena::IDevice* device = nullptr;
  std::unique_ptr<ArenaSim::SimulatedCamera> camera;
  std::unique_ptr<CameraConfig_Arena> config;
};

TEST_F(CameraConfiguration, InitialConfigurationProbesThenWritesStreamSettingsAndSwitchoverKey) {
  config->InitialConfiguration();
  std::vector<WriteRecord> expected{Latch()};
  for (auto const& w : StreamSettings()) expected.push_back(w);
  // The switchover key is written on the transport-layer node map and is the last write of the
  // initial configuration.
  expected.push_back({NodeMap::TransportLayerDevice, "CcpSwitchoverKey", int64_t{0x2A50}, true});
  EXPECT_EQ(camera->Writes(), expected);
  EXPECT_EQ(camera->GetText("StreamBufferHandlingMode", NodeMap::Stream), "NewestOnly");
}

// TriggerOverlap is written twice (second and fourteenth), and both writes count towards the
// eighteen.
TEST_F(CameraConfiguration, ResetWritesTheEighteenDefaultsInOrder) {
  config->ResetConfiguration();
  std::vector<WriteRecord> const expected{
      Camera("PixelFormat", std::string("BayerRG12")),
      Camera("TriggerOverlap", std::string("PreviousFrame")),
      Camera("AcquisitionMode", std::string("Continuous")),
      Camera("AcquisitionFrameRateEnable", true),
      Camera("AcquisitionFrameRate", 21.0),
      Camera("AcquisitionFrameRateLinkLimitEnable", false),
      Camera("TriggerDelay", 0.0),
      Camera("ExposureAuto", std::string("Continuous")),
      Camera("ExposureAutoLimitAuto", std::string("Off")),
      Camera("ExposureAutoLowerLimit", 25.952),
      Camera("ExposureAutoUpperLimit", 46000.0),
      Camera("TriggerMode", std::string("On")),
      Camera("TriggerSource", std::string("Line2")),
      Camera("TriggerOverlap", std::string("PreviousFrame")),
      Camera("GainAuto", std::string("Off")),
      Camera("Gain", 4.0),
      Camera("BalanceWhiteEnable", true),
      Camera("BalanceWhiteAuto", std::string("Continuous")),
  };
  EXPECT_EQ(camera->Writes(), expected);
  EXPECT_EQ(Exactly(Severity::INFO, L"Resetting camera configuration to default values"), 1u);
}

TEST_F(CameraConfiguration, WithoutWriteAccessOnlyResetAndExposureStillTry) {
  camera->DenyWriteAccess();
  EXPECT_FALSE(config->HasWriteAccess());
  config->InitialConfiguration();
  config->OptimizeBandwidth(pelno::sdk::RGB8);
  // The latch is still attempted, and rejected, three times across the two calls, while every
  // other write of both sequences is skipped.
  EXPECT_EQ(camera->Writes(), (std::vector<WriteRecord>{Latch(false), Latch(false), Latch(false)}));
  EXPECT_EQ(Exactly(Severity::WARNING, L"No write access to camera nodes, skipping configuration."), 1u);
  EXPECT_EQ(Exactly(Severity::WARNING, L"Cannot optimize bandwidth due to lack of write access to camera nodes."), 1u);

  camera->ClearWrites();
  config->ResetConfiguration();
  // ResetConfiguration does not check write access: it attempts all eighteen writes and logs one
  // error for each rejected one.
  EXPECT_EQ(camera->Writes().size(), 18u);
  EXPECT_EQ(log.Count(Severity::ERROR, L"CameraConfig_Arena:: Failed to set '"), 18u);
}

TEST_F(CameraConfiguration, AFailingWriteIsLoggedWithItsDescriptionAndTheSequenceGoesOn) {
  camera->FailWrites(NodeMap::Camera, "BalanceWhiteEnable", "Write refused by device");
  // Presetting Off makes the read-back below show that the later write happened after the earlier
  // failure.
  camera->SetValue(NodeMap::Camera, "BalanceWhiteAuto", std::string("Off"));
  config->ResetConfiguration();
  EXPECT_EQ(Exactly(Severity::ERROR,
                    L"CameraConfig_Arena:: Failed to set 'BalanceWhiteEnable' (ignoring and "
                    L"continuing). Details: Write refused by device"),
            1u);
  // Only the BalanceWhiteEnable failure produced an error line.
  EXPECT_EQ(log.Count(Severity::ERROR, L""), 1u);
  EXPECT_EQ(camera->Writes().back(), Camera("BalanceWhiteAuto", std::string("Continuous")));
  EXPECT_EQ(camera->GetText("BalanceWhiteAuto"), "Continuous");
}

TEST_F(CameraConfiguration, FailuresOutsideTheWriteItselfAreHandledAlike) {
  // The stream node map cannot be had, and a description that is not UTF-8.
  camera->FailNodeMapAccess(NodeMap::Stream, "no stream channel");
  camera->FailWrites(NodeMap::Camera, "PixelFormat", "bad \xff byte");
  config->OptimizeBandwidth(pelno::sdk::BayerRG12);
  EXPECT_EQ(log.Count(Severity::ERROR, L"Details: no stream channel"), 3u);
  EXPECT_EQ(Exactly(Severity::ERROR,
                    L"CameraConfig_Arena:: Failed to set 'PixelFormat' (ignoring and continuing). "
                    L"Details: bad \uFFFD byte"),
            1u);
  // The success message is still logged even though writes failed.
  EXPECT_EQ(Exactly(Severity::INFO, L"Camera bandwidth optimization settings applied."), 1u);
}

TEST_F(CameraConfiguration, AFailingSwitchoverKeyEndsTheInitialConfiguration) {
  camera->FailWrites(NodeMap::TransportLayerDevice, "CcpSwitchoverKey", "key rejected");
  // Unlike the other writes, a failing switchover key is not logged and swallowed; the device's
  // GenICam exception propagates with its description.
  try {
    config->InitialConfiguration();
    FAIL() << "expected the GenICam exception";
  } catch (GenICam::GenericException const& e) {
    EXPECT_STREQ(e.GetDescription(), "key rejected");
  }
}

struct BandwidthCase {
  int outputFormat;
  char const* cameraFormat;  // null: not written
};

// Gives gtest a readable name for each parameter in failure output.
void PrintTo(BandwidthCase const& c, std::ostream* os) { *os << "output format " << c.outputFormat; }

class Bandwidth : public CameraConfiguration, public ::testing::WithParamInterface<BandwidthCase> {};

TEST_P(Bandwidth, StreamsRawBayerForEachOutputFormat) {
  auto const [outputFormat, cameraFormat] = GetParam();
  // Mono8 is a value none of the cases write, so a skipped write shows up as an unchanged
  // read-back.
  camera->SetValue(NodeMap::Camera, "PixelFormat", std::string("Mono8"));
  config->OptimizeBandwidth(static_cast<pelno::sdk::PixelFormat>(outputFormat));

  std::vector<WriteRecord> expected{Latch()};
  for (auto const& w : StreamSettings()) expected.push_back(w);
  // For example, output 3 appends a BayerRG12Packed write after the three stream settings; outputs
  // 0 and 7 append nothing and instead log the warning with their number.
  if (cameraFormat != nullptr) expected.push_back(Camera("PixelFormat", std::string(cameraFormat)));
  EXPECT_EQ(camera->Writes(), expected);
  EXPECT_EQ(camera->GetText("PixelFormat"), cameraFormat != nullptr ? cameraFormat : "Mono8");
  EXPECT_EQ(Exactly(Severity::WARNING,
                    L"Unexpected pixel format for bandwidth optimization: " + std::to_wstring(outputFormat)),
            cameraFormat != nullptr ? 0u : 1u);
  EXPECT_EQ(Exactly(Severity::INFO, L"Camera bandwidth optimization settings applied."), 1u);
}

INSTANTIATE_TEST_SUITE_P(Formats, Bandwidth,
                         ::testing::Values(BandwidthCase{1, "BayerRG8"}, BandwidthCase{2, "BayerRG12"},
                                           BandwidthCase{3, "BayerRG12Packed"}, BandwidthCase{4, "BayerRG8"},
                                           BandwidthCase{5, "BayerRG12"}, BandwidthCase{0, nullptr},
                                           BandwidthCase{7, nullptr}));

// A camera of 8-bit mosaics only: a 12-bit output could only be widened from them.
TEST_F(CameraConfiguration, AnOutputTheCameraCannotBeSetUpForIsRefusedNamingWhatItOffers) {
  // The camera offers only these three formats and starts at Mono8, so no 12-bit mosaic is
  // available.
  camera->DefineEnumeration(NodeMap::Camera, "PixelFormat", {"Mono8", "BayerRG8", "RGB8"}, "Mono8");
  struct Case {
    pelno::sdk::PixelFormat output;
    char const* cameraFormat;
  };
  for (Case const c : {Case{pelno::sdk::RGB12, "BayerRG12"}, Case{pelno::sdk::BayerRG12, "BayerRG12"},
                       Case{pelno::sdk::BayerRG12packed, "BayerRG12Packed"}}) {
    SCOPED_TRACE(c.cameraFormat);
    camera->ClearWrites();
    try {
      config->OptimizeBandwidth(c.output);
      ADD_FAILURE() << "not refused";
    } catch (pelno::sdk::Exception const& e) {
      // Each refusal is an UNABLE_TO_START exception whose text names the needed format,
      // everything the camera offers, and the formats it can deliver.
      EXPECT_EQ(e.GetType(), pelno::sdk::UNABLE_TO_START);
      std::string const what = e.what();
      EXPECT_NE(what.find(std::string("it needs ") + c.cameraFormat +
                          " from the camera, which offers Mono8, BayerRG8, RGB8 (pixel formats it can deliver: "
                          "BayerRG8, RGB8)"),
                std::string::npos)
          << what;
    }
    EXPECT_EQ(camera->GetText("PixelFormat"), "Mono8");
    // A refused request leaves PixelFormat unwritten.
    for (auto const& write : camera->Writes()) EXPECT_NE(write.name, "PixelFormat");
  }
  // What it offers is set up as before.
  config->OptimizeBandwidth(pelno::sdk::RGB8);
  // RGB8 output is satisfied by the 8-bit mosaic the camera offers.
  EXPECT_EQ(camera->GetText("PixelFormat"), "BayerRG8");
}

struct ExposureCase {
  char const* name;
  unsigned request;
  // With OutOfRange::Clamp, a request above the maximum is stored as the maximum.
  double cameraMaximum;      // the camera clamps above this
  double readBackOffset;     // the camera stores request + offset
  std::wstring reported;     // as the messages print it
  double finalTriggerDelay;  // given as the arithmetic of the rule
};

void PrintTo(ExposureCase const& c, std::ostream* os) { *os << c.name; }

class FixedExposure : public CameraConfiguration, public ::testing::WithParamInterface<ExposureCase> {};

TEST_P(FixedExposure, CentresTheExposureOnTheGivenDelay) {
  auto const& c = GetParam();
  // The minimum matches the ExposureAutoLowerLimit default written by ResetConfiguration.
  camera->DefineFloat(NodeMap::Camera, "ExposureTime", 1000.0, 25.952, c.cameraMaximum, ArenaSim::OutOfRange::Clamp);
  if (c.readBackOffset != 0.0) {
    // Captures `c` by reference, which stays valid because GetParam returns a reference held for
    // the whole test.
    camera->SetFloatAdjust(NodeMap::Camera, "ExposureTime", [&c](double v) { return v + c.readBackOffset; });
  }
  config->SetFixedExposureTime(c.request, 229292.8);

  // The recorded ExposureTime write is the requested value, before any clamp or adjustment; the
  // final TriggerDelay uses the read-back value.
  EXPECT_EQ(camera->Writes(),
            (std::vector<WriteRecord>{Camera("ExposureAuto", std::string("Off")), Camera("TriggerDelay", 0.0),
                                      Camera("ExposureTime", static_cast<double>(c.request)),
                                      Camera("TriggerDelay", c.finalTriggerDelay)}));
  EXPECT_EQ(Exactly(Severity::INFO, L"Exposure changed to: " + c.reported + L" us"), 1u);
  // Comparing printed text means the 9999.84 read-back counts as different from 10000 and expects
  // the warning.
  bool const differs = c.reported != std::to_wstring(c.request);
  EXPECT_EQ(Exactly(Severity::WARNING, L"Requested exposure time " + std::to_wstring(c.request) +
                                           L" us, but camera reports " + c.reported +
                                           L" us. This indicates that the requested exposure time is out of range "
                                           L"for the current configuration. Continuing with " +
                                           c.reported + L" us."),
            differs ? 1u : 0u);
  EXPECT_EQ(log.Count(Severity::WARNING, L""), differs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedExposure,
    ::testing::Values(ExposureCase{"AsRequested", 10000, 1e7, 0.0, L"10000", 229292.8 - 5000.0},
                      ExposureCase{"Clamped", 500000, 458000.0, 0.0, L"458000", 229292.8 - 458000.0 * 0.5},
                      ExposureCase{"LongerThanTwiceTheCentre", 460000, 1e7, 0.0, L"460000", 0.0},
                      ExposureCase{"FractionalReadBack", 10000, 1e7, -0.16, L"9999.84", 229292.8 - 9999.84 * 0.5}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(CameraConfiguration, AutomaticExposureClearsTheDelayFirst) {
  config->SetAutoExposureTime();
  // TriggerDelay is cleared before ExposureAuto is switched to Continuous.
  EXPECT_EQ(camera->Writes(),
            (std::vector<WriteRecord>{Camera("TriggerDelay", 0.0), Camera("ExposureAuto", std::string("Continuous"))}));
}

TEST_F(CameraConfiguration, CheckWarnsOnlyForAnotherTriggerSourceAndWritesNothing) {
  // With the default TriggerSource the first check logs nothing, so the single warning comes from
  // the Line0 check.
  config->CheckConfiguration();
  camera->SetValue(NodeMap::Camera, "TriggerSource", std::string("Line0"));
  config->CheckConfiguration();
  EXPECT_EQ(Exactly(Severity::WARNING,
                    L"Detected atypical configuration. If you experience errors, try using 'ResetConfiguration()'."),
            1u);
  EXPECT_TRUE(camera->Writes().empty());
}

TEST_F(CameraConfiguration, AFailingReadThrowsCode27WithTheDescription) {
  // Both a direct read and SetFixedExposureTime, which reads ExposureTime back after writing it,
  // throw type 27 with the same text.
  camera->FailReads(NodeMap::Camera, "ExposureTime", "Read timed out");
  std::string const expected =
      "Exception: An error occurred that is not specifically handled by this SDK. Extra information: "
      "CameraConfig_Arena::GetNodeValue: Failed to get 'ExposureTime' (ignoring and continuing). Details: Read timed "
      "out";
  for (auto const& call : std::vector<std::function<void()>>{[&] { config->GetExposureTimeUs(); },
                                                             [&] { config->SetFixedExposureTime(8000, 229292.8); }}) {
    try {
      call();
      FAIL() << "expected an exception";
    } catch (pelno::sdk::Exception const& e) {
      EXPECT_EQ(e.GetType(), 27);
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // The exposure was written; the final trigger delay was not.
  EXPECT_EQ(camera->Writes().back(), Camera("ExposureTime", 8000.0));
}

TEST_F(CameraConfiguration, WithoutADevice) {
  CameraConfig_Arena detached(nullptr);
  EXPECT_FALSE(detached.HasWriteAccess());
  detached.InitialConfiguration();
  detached.OptimizeBandwidth(pelno::sdk::RGB8);
  // With no device, InitialConfiguration and OptimizeBandwidth each log one warning and return
  // instead of throwing.
  EXPECT_EQ(log.Count(Severity::WARNING, L""), 2u);

  struct Case {
    std::function<void()> call;
    std::string extra;
  };
  std::vector<Case> const cases{
      {[&] { detached.SetFixedExposureTime(1000, 229292.8); }, "Camera::SetExposureTimeUs: Camera not connected"},
      {[&] { detached.SetAutoExposureTime(); }, "Camera::SetAutoExposureTime: Camera not connected"},
      {[&] { detached.GetExposureTimeUs(); }, "CameraConfig_Arena::GetNodeValue: Camera not connected"},
      {[&] { detached.ResetConfiguration(); }, "CameraConfig_Arena::ResetConfiguration: Camera not connected"},
  };
  for (auto const& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "expected an exception for " << c.extra;
    } catch (pelno::sdk::Exception const& e) {
      // The other four methods throw type 3, and the text names the method that found no connected
      // camera.
      EXPECT_EQ(e.GetType(), 3);
      EXPECT_NE(std::string(e.what()).find(c.extra), std::string::npos) << e.what();
    }
  }
}

}  // namespace
