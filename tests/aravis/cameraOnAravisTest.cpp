#include <gtest/gtest.h>

#include <ArenaApi.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera/camera.h"
#include "pelno/sdk/camera.h"
#include "support/aravis/emulatorPattern.h"
#include "support/aravis/gigeEmulator.h"
#include "support/cameraSinks.h"
#include "support/expectFailure.h"
#include "support/logCapture.h"

namespace pelno::test {
namespace {

using namespace std::chrono_literals;
using pelno::camera::FrameDropCause;
using pelno::sdk::PixelFormat;
using pelno::sdk::Severity;

// The emulator's default frame.
constexpr uint32_t WIDTH = 512;
constexpr uint32_t HEIGHT = 512;
constexpr uint32_t FRAME_IDS = 65535;
constexpr uint32_t BAYER_RG8 = 0x01080009;
constexpr uint32_t BAYER_RG12 = 0x01100011;
constexpr uint32_t BAYER_RG12_PACKED = 0x010C002B;
constexpr uint32_t RGB8 = 0x02180014;
constexpr uint32_t RGB12 = 0x0230001A;

// What the platform's own conversion makes of a frame.
std::vector<uint8_t> Converted(std::vector<uint8_t> const& frame, uint64_t from, uint64_t to, uint32_t width = WIDTH,
                               uint32_t height = HEIGHT) {
  Arena::IImage* const source = Arena::ImageFactory::Create(frame.data(), frame.size(), width, height, from);
  Arena::IImage* const converted = Arena::ImageFactory::Convert(source, to, Arena::DirectionalInterpolation);
  std::vector<uint8_t> bytes(converted->GetData(), converted->GetData() + converted->GetSizeFilled());
  Arena::ImageFactory::Destroy(converted);
  Arena::ImageFactory::Destroy(source);
  return bytes;
}

// The camera driver on the aravis backend, against the emulator on 127.0.0.1.
class CameraOnAravis : public ::testing::Test {
 protected:
  explicit CameraOnAravis(bool twelveBitMosaics = false) : emulator("PELNO-EMU-1", twelveBitMosaics) {}
  void TearDown() override { camera.reset(); }
  uint64_t Dropped(FrameDropCause cause) const {
    return camera->GetFrameCounts().dropped[static_cast<std::size_t>(cause)];
  }

  pelno::camera::Camera& Connected(PixelFormat format, std::string const& address = GigEEmulator::ADDRESS) {
    camera = std::make_unique<pelno::camera::Camera>(address, 16);
    camera->SetImageCallback(images.Callback());
    camera->SetErrorCallback(errors.Callback());
    camera->SetImageOutputFormat(format);
    camera->Initialize();
    return *camera;
  }
  pelno::camera::Camera& Streaming(PixelFormat format) {
    Connected(format).Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    return *camera;
  }
  // Whether the image delivered at that index carries the emulator's pattern at this exposure.
  bool HasPattern(std::size_t index, uint32_t exposureUs) {
    auto const metaData = images.MetaData().at(index);
    return images.PixelData(index) == pattern.Frame({WIDTH, HEIGHT, BAYER_RG8, exposureUs}, metaData.frameId);
  }

  GigEEmulator emulator;
  EmulatorPattern pattern{emulator.GenicamFile()};
  LogCapture log;
  ImageSink images;
  ErrorSink errors;
  std::unique_ptr<pelno::camera::Camera> camera;
};

TEST_F(CameraOnAravis, StreamsTheEmulatorsFramesPixelForPixel) {
  struct Case {
    PixelFormat output;
    char const* name;
  };
  for (Case const c : {Case{pelno::sdk::BayerRG8, "BayerRG8"}, Case{pelno::sdk::RGB8, "RGB8"}}) {
    SCOPED_TRACE(c.name);
    images.Clear();
    Streaming(c.output);
    EXPECT_TRUE(camera->HasWriteAccess());
    // The driver's set-up reached the camera: the link carries the mosaic.
    EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), BAYER_RG8);
    ASSERT_TRUE(images.WaitForCount(3, 10s));
    camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    for (std::size_t i = 0; i < 3; ++i) {
      auto const metaData = images.MetaData()[i];
      EXPECT_EQ(metaData.width, WIDTH);
      EXPECT_EQ(metaData.height, HEIGHT);
      EXPECT_EQ(metaData.pixelFormat, c.output);
      std::vector<uint8_t> const mosaic = pattern.Frame({WIDTH, HEIGHT, BAYER_RG8}, metaData.frameId);
      std::vector<uint8_t> const expected = c.output == pelno::sdk::RGB8 ? Converted(mosaic, BAYER_RG8, RGB8) : mosaic;
      EXPECT_EQ(images.PixelData(i), expected) << "frame " << metaData.frameId;
    }
    camera.reset();
  }
}

TEST_F(CameraOnAravis, AnOutputFormatTheCameraLacksIsRefusedAtStartNamingWhatItOffers) {
  // The emulator has no 12-bit mosaic: neither the mosaic nor RGB made from it can be had.
  for (PixelFormat const output : {pelno::sdk::BayerRG12, pelno::sdk::RGB12}) {
    SCOPED_TRACE(static_cast<int>(output));
    Connected(output);
    try {
      camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
      ADD_FAILURE() << "started";
    } catch (pelno::sdk::Exception const& e) {
      EXPECT_EQ(e.GetType(), pelno::sdk::UNABLE_TO_START);
      std::string const what = e.what();
      EXPECT_NE(what.find("it needs BayerRG12 from the camera, which offers "), std::string::npos) << what;
      EXPECT_NE(what.find("BayerRG8"), std::string::npos) << what;
      EXPECT_NE(what.find("Mono16"), std::string::npos) << what;
      EXPECT_NE(what.find("(pixel formats it can deliver: BayerRG8, RGB8)"), std::string::npos) << what;
    }
    EXPECT_FALSE(camera->IsStreaming());
    EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_ACQUISITION), 0u) << "the camera streams";
    EXPECT_FALSE(log.Contains(L"Failed to set 'PixelFormat'"));
    camera.reset();
  }
  EXPECT_EQ(images.Count(), 0u);
}

TEST_F(CameraOnAravis, ExposureWrittenWhileStreamingReachesTheFrames) {
  Streaming(pelno::sdk::BayerRG8);
  ASSERT_TRUE(images.WaitForCount(1, 10s));
  EXPECT_TRUE(HasPattern(0, 10000));

  camera->SetExposureTimeUs(20000);
  EXPECT_EQ(camera->GetExposureTimeUs(), 20000u);
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 20000u);
  // The emulator brightens its pattern with a longer exposure; a frame made after the write shows it.
  std::size_t checked = 0;
  bool brighter = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (; !brighter && checked < images.Count(); ++checked) brighter = HasPattern(checked, 20000);
        return brighter;
      },
      10s));
}

TEST_F(CameraOnAravis, ARefusedWriteIsLoggedAndTheCameraKeepsItsValue) {
  Streaming(pelno::sdk::BayerRG8);
  // Above the emulator's 10 s maximum.
  camera->SetExposureTimeUs(50000000);
  EXPECT_TRUE(log.Contains(L"Failed to set 'ExposureTime'"));
  EXPECT_TRUE(log.Contains(L"greater than allowed maximum"));
  EXPECT_EQ(log.Count(Severity::WARNING, L"Requested exposure time 50000000 us, but camera reports 10000 us"), 1u);
  EXPECT_EQ(camera->GetExposureTimeUs(), 10000u);
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 10000u);
  EXPECT_TRUE(images.WaitForCount(1, 10s));
}

TEST_F(CameraOnAravis, AnAddressWithoutACameraFailsToConnect) {
  ExpectFailure([&] { Connected(pelno::sdk::BayerRG8, "127.0.0.2"); }, pelno::sdk::CONNECTION_FAILED,
                "No cameras found");
  EXPECT_FALSE(camera->IsStreaming());
}

TEST_F(CameraOnAravis, EveryFrameALossyLinkBreaksIsCountedAndReportedWithItsCause) {
  Streaming(pelno::sdk::BayerRG8);
  ASSERT_TRUE(images.WaitForCount(1, 10s));
  // Enough for some frames to break, not so much that none get through.
  emulator.LosePackets(0.02);
  EXPECT_TRUE(log.WaitFor(L"incomplete (packets lost on the way)", 10s));
  std::size_t const lossy = images.Count();
  ASSERT_TRUE(images.WaitForCount(lossy + 3, 20s));
  camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  auto const counts = camera->GetFrameCounts();
  EXPECT_GT(Dropped(FrameDropCause::Incomplete), 0u);
  EXPECT_EQ(counts.delivered, images.Count());
  // Every frame between the first and the last delivered was delivered or dropped
  // (some may have been dropped before the first or after the last, too). The
  // emulator's frame ids run from 1 to 65535 and wrap.
  auto const metaData = images.MetaData();
  uint64_t sent = 1;
  for (std::size_t i = 1; i < metaData.size(); ++i) {
    sent += (metaData[i].frameId + FRAME_IDS - metaData[i - 1].frameId) % FRAME_IDS;
  }
  EXPECT_GE(counts.delivered + counts.Dropped(), sent)
      << counts.delivered << " delivered and " << counts.Dropped() << " dropped of " << sent << " frames";
  // Reported, not logged a frame at a time: at once, then at most every 10 s, and at the stop.
  EXPECT_EQ(log.Count(Severity::WARNING, L"Received incomplete image"), 0u);
  EXPECT_LE(log.Count(Severity::WARNING, L"Dropped "), 4u);
}

TEST_F(CameraOnAravis, ACameraThatVanishesMidStreamIsReportedAndItsThreadsEnd) {
  Streaming(pelno::sdk::BayerRG8);
  ASSERT_TRUE(images.WaitForCount(1, 10s));
  emulator.Stop();
  ASSERT_TRUE(errors.WaitForCount(1, 30s));
  auto const error = errors.Errors().front();
  // Reported once as lost: the acquisition thread ends instead of failing every wait.
  EXPECT_EQ(error.code, pelno::sdk::CONNECTION_FAILED);
  EXPECT_NE(error.text.find("Camera lost: The camera at 127.0.0.1 is not connected"), std::string::npos)
      << error.text;
  // Stopping joins the acquisition thread; the camera side could not be told.
  ExpectFailure([&] { camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS); }, pelno::sdk::UNABLE_TO_STOP,
                "Failed to stop camera: The camera at 127.0.0.1 is not connected", true);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_EQ(errors.Errors().size(), 1u);
  // Releasing joins the processing thread and closes the device.
  camera.reset();
  EXPECT_TRUE(log.Contains(L"camera images to the customer."));
}

// The emulator with the 12-bit mosaics added, filling frames with a pattern of its own.
class CameraOnTwelveBitAravis : public CameraOnAravis {
 protected:
  CameraOnTwelveBitAravis() : CameraOnAravis(true) {}
};

TEST_F(CameraOnTwelveBitAravis, TwelveBitMosaicsArePassedOnOrMadeIntoRgb12PixelForPixel) {
  struct Case {
    PixelFormat output;
    uint32_t streamed;
    uint32_t conversion;  // 0: passed on as it came
  };
  for (Case const c : {Case{pelno::sdk::RGB12, BAYER_RG12, RGB12}, Case{pelno::sdk::BayerRG12, BAYER_RG12, 0},
                       Case{pelno::sdk::BayerRG12packed, BAYER_RG12_PACKED, 0},
                       Case{pelno::sdk::RGB8, BAYER_RG8, RGB8}}) {
    SCOPED_TRACE(static_cast<int>(c.output));
    images.Clear();
    Streaming(c.output);
    EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), c.streamed);
    ASSERT_TRUE(images.WaitForCount(2, 10s));
    camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    for (std::size_t i = 0; i < 2; ++i) {
      auto const metaData = images.MetaData()[i];
      EXPECT_EQ(metaData.pixelFormat, c.output);
      std::vector<uint8_t> const mosaic = GigEEmulator::TwelveBitFrame(WIDTH, HEIGHT, c.streamed, metaData.frameId);
      std::vector<uint8_t> const expected = c.conversion != 0 ? Converted(mosaic, c.streamed, c.conversion) : mosaic;
      EXPECT_EQ(images.PixelData(i), expected) << "frame " << metaData.frameId;
    }
    camera.reset();
  }
}

}  // namespace
}  // namespace pelno::test
