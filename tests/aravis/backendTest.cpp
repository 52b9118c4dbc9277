/*
 * GoogleTest suite that drives the Arena vendor API, implemented on aravis, against a GigE camera
 * emulator on the loopback address. Each test opens the system in SetUp, finds the emulated camera
 * by its address and opens it. Register reads on the emulator show whether node writes really
 * reached the camera. ThrownKind turns each GenICam exception type into a name, so misuse cases
 * can be compared with the kind a real camera throws. Streaming tests compare received bytes with
 * the emulator's fill pattern, and software triggering lets a test decide exactly when each frame
 * is made. TearDown destroys any open device before closing the system.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/aravis/emulatorGenicam.h"
#include "support/aravis/emulatorPattern.h"
#include "support/aravis/gigeEmulator.h"
#include "support/logCapture.h"

namespace pelno::test {
namespace {

using namespace std::chrono_literals;
using GenICam::gcstring;

// The PFNC code's bits per pixel.
std::size_t BitsPerPixel(int64_t pfnc) { return static_cast<std::size_t>((pfnc >> 16) & 0xFF); }

// The kind of GenICam exception a call throws, "none" if it returns.
std::string ThrownKind(std::function<void()> const& call) {
  // GenericException is caught last because the more specific GenICam types derive from it, so
  // each is matched by its own clause first. An exception from outside GenICam escapes and fails
  // the test.
  try {
    call();
  } catch (GenICam::TimeoutException const&) {
    return "Timeout";
  } catch (GenICam::AccessException const&) {
    return "Access";
  } catch (GenICam::InvalidArgumentException const&) {
    return "InvalidArgument";
  } catch (GenICam::OutOfRangeException const&) {
    return "OutOfRange";
  } catch (GenICam::LogicalErrorException const&) {
    return "LogicalError";
  } catch (GenICam::GenericException const&) {
    return "Generic";
  }
  return "none";
}

// The vendor API on aravis, against the emulator on 127.0.0.1.
class AravisBackend : public ::testing::Test {
 protected:
  // The fixture's own system must be the only one open, since a second OpenSystem throws
  // LogicalError, as the first test checks.
  void SetUp() override { system = Arena::OpenSystem(); }
  void TearDown() override {
    // A device is destroyed before the system that created it is closed. The only test that
    // destroys device itself opens it again afterwards, so TearDown never destroys it twice.
    if (device != nullptr) system->DestroyDevice(device);
    Arena::CloseSystem(system);
  }

  Arena::DeviceInfo Discover() {
    // EXPECT is used instead of ASSERT because ASSERT cannot appear in a function that returns a
    // value. If the emulator is missing, the throw below still ends the test.
    EXPECT_TRUE(system->UpdateDevices(1000));
    for (auto& info : system->GetDevices()) {
      // Matching on the IP address skips any other camera that discovery reports.
      if (info.IpAddressStr() == GigEEmulator::ADDRESS) return info;
    }
    throw std::runtime_error("discovery did not find the emulator");
  }
  Arena::IDevice& Open() {
    device = system->CreateDevice(Discover());
    return *device;
  }
  GenApi::INodeMap* Camera() const { return device->GetNodeMap(); }
  // Frames only when asked for with TriggerSoftware.
  void SoftwareTrigger() const {
    Arena::SetNodeValue<gcstring>(Camera(), "TriggerMode", "On");
    Arena::SetNodeValue<gcstring>(Camera(), "TriggerSource", "Software");
  }
  // One frame, once the camera has taken the previous trigger.
  void Trigger() const {
    Arena::ExecuteNode(Camera(), "TriggerSoftware");
    // The emulator clears the trigger register once it has taken the trigger. Waiting for zero
    // keeps triggers sent back to back from merging into one frame. A failed ASSERT here returns
    // only from Trigger, not from the calling test.
    ASSERT_TRUE(WaitUntil([&] { return emulator.Register(ARV_FAKE_CAMERA_REGISTER_TRIGGER_SOFTWARE) == 0; }, 5s));
  }
  uint64_t NextFrameId() const {
    // The buffer is requeued straight away so the stream does not run short of buffers for later
    // frames.
    Arena::IImage* image = device->GetImage(5000);
    uint64_t const id = image->GetFrameId();
    device->RequeueBuffer(image);
    return id;
  }

  GigEEmulator emulator;
  Arena::ISystem* system = nullptr;
  Arena::IDevice* device = nullptr;
};

TEST_F(AravisBackend, DiscoveryFindsTheCameraByItsAddressAndItOpensOnce) {
  // An rfind at position 0 that returns 0 means the version text starts with the prefix.
  EXPECT_EQ(std::string(Arena::GetVersion()).rfind("aravis 0.8.", 0), 0u) << Arena::GetVersion();
  EXPECT_EQ(ThrownKind([] { Arena::OpenSystem(); }), "LogicalError");

  Arena::DeviceInfo info = Discover();
  EXPECT_EQ(std::string(info.SerialNumber()), emulator.Serial());
  EXPECT_EQ(std::string(info.VendorName()), "Aravis");
  EXPECT_EQ(std::string(info.ModelName()), "Fake");
  EXPECT_FALSE(std::string(info.MacAddressStr()).empty());

  Arena::IDevice& camera = Open();
  EXPECT_TRUE(camera.IsConnected());
  EXPECT_EQ(std::string(camera.GetNodeMap()->GetDeviceName()), GigEEmulator::ADDRESS);
  // A camera that is already open cannot be opened a second time, and a default DeviceInfo names
  // no camera at all.
  EXPECT_EQ(ThrownKind([&] { system->CreateDevice(info); }), "Access");
  EXPECT_EQ(ThrownKind([&] { system->CreateDevice(Arena::DeviceInfo()); }), "InvalidArgument");

  system->DestroyDevice(device);
  EXPECT_EQ(ThrownKind([&] { system->DestroyDevice(device); }), "InvalidArgument");
  // Closed, it opens again.
  device = system->CreateDevice(info);
  EXPECT_TRUE(device->IsConnected());
}

TEST_F(AravisBackend, NodeMapsReadAndWriteTheCamerasFeatures) {
  Open();
  GenApi::INodeMap* const camera = Camera();
  Arena::SetNodeValue<int64_t>(camera, "Width", 64);
  EXPECT_EQ(Arena::GetNodeValue<int64_t>(camera, "Width"), 64);
  // Reading the register confirms that the write reached the emulator and was not just kept in the
  // node.
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_WIDTH), 64u);
  Arena::SetNodeValue<gcstring>(camera, "PixelFormat", "BayerRG8");
  EXPECT_EQ(std::string(Arena::GetNodeValue<gcstring>(camera, "PixelFormat")), "BayerRG8");
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT), ARV_PIXEL_FORMAT_BAYER_RG_8);
  // The standard name added to the emulator's description sits on its own exposure register.
  Arena::SetNodeValue<double>(camera, "ExposureTime", 20000.0);
  // Reading back under the emulator's own name shows that both names share one register, which
  // holds the value in microseconds: 20000.0 written becomes 20000.
  EXPECT_EQ(Arena::GetNodeValue<double>(camera, "ExposureTimeAbs"), 20000.0);
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 20000u);

  // The features added for the driver keep what is written.
  Arena::SetNodeValue<bool>(camera, "AcquisitionFrameRateEnable", true);
  EXPECT_TRUE(Arena::GetNodeValue<bool>(camera, "AcquisitionFrameRateEnable"));
  Arena::SetNodeValue<double>(camera, "TriggerDelay", 1234.5);
  EXPECT_EQ(Arena::GetNodeValue<double>(camera, "TriggerDelay"), 1234.5);
  Arena::SetNodeValue<gcstring>(camera, "TriggerSource", "Line2");
  EXPECT_EQ(std::string(Arena::GetNodeValue<gcstring>(camera, "TriggerSource")), "Line2");
  EXPECT_NO_THROW(Arena::ExecuteNode(camera, "TimestampLatch"));

  // The stream's and the transport layer's settings are the backend's own.
  GenApi::INodeMap* const stream = device->GetTLStreamNodeMap();
  EXPECT_EQ(std::string(Arena::GetNodeValue<gcstring>(stream, "StreamBufferHandlingMode")), "OldestFirst");
  Arena::SetNodeValue<gcstring>(stream, "StreamBufferHandlingMode", "NewestOnly");
  EXPECT_EQ(std::string(Arena::GetNodeValue<gcstring>(stream, "StreamBufferHandlingMode")), "NewestOnly");
  Arena::SetNodeValue<bool>(stream, "StreamPacketResendEnable", false);
  EXPECT_FALSE(Arena::GetNodeValue<bool>(stream, "StreamPacketResendEnable"));
  // The switchover key can only be written, since reading it throws Access, so this step can check
  // nothing beyond the absence of a throw.
  EXPECT_NO_THROW(Arena::SetNodeValue<int64_t>(device->GetTLDeviceNodeMap(), "CcpSwitchoverKey", 0x2A50));
  // Nothing has been streamed yet, so no frame can have been lost.
  EXPECT_EQ(Arena::GetNodeValue<int64_t>(stream, "StreamLostFrameCount"), 0);
}

TEST_F(AravisBackend, EnumerationNodesListTheEntriesTheyCanTake) {
  Open();
  auto const entries = [](GenApi::CEnumerationPtr const& node) {
    GenApi::StringList_t list;
    node->GetSymbolics(list);
    std::vector<std::string> names;
    for (auto const& entry : list) names.emplace_back(entry.c_str());
    return names;
  };
  GenApi::CEnumerationPtr const pixelFormat = Camera()->GetNode("PixelFormat");
  ASSERT_TRUE(pixelFormat.IsValid());
  std::vector<std::string> expected;
  for (auto const& entry : EnumerationEntries(emulator.Genicam(), "PixelFormat")) expected.push_back(entry.name);
  std::vector<std::string> listed = entries(pixelFormat);
  // Both lists are sorted because the order of the symbolics need not match the order in the
  // emulator's description.
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(std::string(Camera()->GetNode("PixelFormat")->GetName()), "PixelFormat");
  // The node map returns the same node every time a name is looked up.
  EXPECT_EQ(Camera()->GetNode("PixelFormat"), Camera()->GetNode("PixelFormat"));

  // A feature of another kind is a node, but no enumeration; an unknown name no node.
  ASSERT_NE(Camera()->GetNode("Width"), nullptr);
  GenApi::CEnumerationPtr const width = Camera()->GetNode("Width");
  EXPECT_FALSE(width.IsValid());
  GenApi::StringList_t none;
  // Calling through an invalid enumeration pointer throws Access instead of crashing.
  EXPECT_EQ(ThrownKind([&] { width->GetSymbolics(none); }), "Access");
  EXPECT_EQ(Camera()->GetNode("NoSuchFeature"), nullptr);

  GenApi::CEnumerationPtr const mode = device->GetTLStreamNodeMap()->GetNode("StreamBufferHandlingMode");
  ASSERT_TRUE(mode.IsValid());
  // No sort here: this test expects the stream's modes in exactly this order.
  EXPECT_EQ(entries(mode), (std::vector<std::string>{"OldestFirst", "NewestOnly"}));
  EXPECT_FALSE(GenApi::CEnumerationPtr(device->GetTLStreamNodeMap()->GetNode("StreamLostFrameCount")).IsValid());
}

TEST_F(AravisBackend, RefusedAccessesThrowWhatARealCameraThrows) {
  Open();
  GenApi::INodeMap* const camera = Camera();
  GenApi::INodeMap* const stream = device->GetTLStreamNodeMap();
  GenApi::INodeMap* const transportLayer = device->GetTLDeviceNodeMap();
  struct Case {
    char const* what;
    std::function<void()> call;
    char const* thrown;
  };
  std::vector<Case> const cases{
      {"exposure above the camera's maximum", [&] { Arena::SetNodeValue<double>(camera, "ExposureTime", 1e9); },
       "OutOfRange"},
      {"exposure below the camera's minimum", [&] { Arena::SetNodeValue<double>(camera, "ExposureTime", 1.0); },
       "OutOfRange"},
      {"width beyond the sensor", [&] { Arena::SetNodeValue<int64_t>(camera, "Width", 100000); }, "OutOfRange"},
      {"a pixel format the camera lacks", [&] { Arena::SetNodeValue<gcstring>(camera, "PixelFormat", "BayerRG12"); },
       "InvalidArgument"},
      {"a read-only feature", [&] { Arena::SetNodeValue<int64_t>(camera, "SensorWidth", 640); }, "Access"},
      {"a write-only register", [&] { Arena::GetNodeValue<int64_t>(camera, "AcquisitionCommandRegister"); },
       "Access"},
      {"no such feature", [&] { Arena::GetNodeValue<bool>(camera, "NoSuchFeature"); }, "InvalidArgument"},
      {"no such command", [&] { Arena::ExecuteNode(camera, "NoSuchCommand"); }, "InvalidArgument"},
      {"an enumeration as an integer", [&] { Arena::SetNodeValue<int64_t>(camera, "PixelFormat", 1); },
       "LogicalError"},
      {"an integer as a float", [&] { Arena::GetNodeValue<double>(camera, "Width"); }, "LogicalError"},
      {"a value as a command", [&] { Arena::ExecuteNode(camera, "Width"); }, "LogicalError"},
      {"a stream mode there is not", [&] { Arena::SetNodeValue<gcstring>(stream, "StreamBufferHandlingMode", "Sideways"); },
       "InvalidArgument"},
      {"a stream setting of another type", [&] { Arena::SetNodeValue<double>(stream, "StreamPacketResendEnable", 1.0); },
       "LogicalError"},
      {"the write-only switchover key", [&] { Arena::GetNodeValue<int64_t>(transportLayer, "CcpSwitchoverKey"); },
       "Access"},
      {"no such stream setting", [&] { Arena::GetNodeValue<bool>(stream, "NoSuchSetting"); }, "InvalidArgument"},
      {"a stream statistic", [&] { Arena::SetNodeValue<int64_t>(stream, "StreamDroppedFrameCount", 0); }, "Access"},
      {"a null node map", [&] { Arena::GetNodeValue<bool>(nullptr, "Width"); }, "InvalidArgument"},
  };
  // The what text of each case appears in the failure message, so a failing case can be
  // identified.
  for (auto const& c : cases) EXPECT_EQ(ThrownKind(c.call), c.thrown) << c.what;
  // Nothing refused reached the camera.
  EXPECT_EQ(Arena::GetNodeValue<double>(camera, "ExposureTime"), 10000.0);
  EXPECT_EQ(emulator.Register(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US), 10000u);
  EXPECT_EQ(std::string(Arena::GetNodeValue<gcstring>(camera, "PixelFormat")), "Mono8");
}

TEST_F(AravisBackend, StreamsEveryPixelFormatTheEmulatorOffersWithItsFillPattern) {
  Open();
  std::vector<EnumerationEntry> const formats = EnumerationEntries(emulator.Genicam(), "PixelFormat");
  // At least two formats are needed so the loop really switches formats between streams.
  ASSERT_GE(formats.size(), 2u);
  EmulatorPattern pattern(emulator.GenicamFile());
  // At 32 x 8 pixels and 100 frames per second, a new frame is due about every 10 ms, so each
  // GetImage waits only briefly.
  Arena::SetNodeValue<int64_t>(Camera(), "Width", 32);
  Arena::SetNodeValue<int64_t>(Camera(), "Height", 8);
  Arena::SetNodeValue<double>(Camera(), "AcquisitionFrameRate", 100.0);
  for (auto const& format : formats) {
    SCOPED_TRACE(format.name);
    // The format is changed only while the stream is stopped, between StopStream and the next
    // StartStream.
    Arena::SetNodeValue<gcstring>(Camera(), "PixelFormat", format.name.c_str());
    device->StartStream(4);
    uint64_t previousId = 0;
    uint64_t previousTimestamp = 0;
    for (int frame = 0; frame < 2; ++frame) {
      Arena::IImage* image = device->GetImage(5000);
      ASSERT_NE(image, nullptr);
      EXPECT_FALSE(image->IsIncomplete());
      EXPECT_TRUE(image->HasImageData());
      EXPECT_EQ(image->GetPixelFormat(), static_cast<uint64_t>(format.value));
      EXPECT_EQ(image->GetBitsPerPixel(), BitsPerPixel(format.value));
      EXPECT_EQ(image->GetWidth(), 32u);
      EXPECT_EQ(image->GetHeight(), 8u);
      // The fill pattern depends on the frame id, so the expected bytes are built for the id that
      // actually arrived.
      std::vector<uint8_t> const expected = pattern.Frame(
          {32, 8, static_cast<uint32_t>(format.value)}, image->GetFrameId());
      // Only the filled bytes are compared, so a frame of the wrong size fails as well.
      std::vector<uint8_t> const received(image->GetData(), image->GetData() + image->GetSizeFilled());
      EXPECT_EQ(received, expected) << "frame " << image->GetFrameId();
      if (frame > 0) {
        // The buffer handling mode is not changed here, so consecutive frames carry consecutive
        // ids and strictly rising timestamps.
        EXPECT_EQ(image->GetFrameId(), previousId + 1);
        EXPECT_GT(image->GetTimestampNs(), previousTimestamp);
      }
      previousId = image->GetFrameId();
      previousTimestamp = image->GetTimestampNs();
      device->RequeueBuffer(image);
    }
    device->StopStream();
  }
}

TEST_F(AravisBackend, NewestOnlySkipsToTheLatestFrameAndOldestFirstHandsOutEach) {
  Open();
  SoftwareTrigger();
  for (std::string const mode : {"OldestFirst", "NewestOnly"}) {
    SCOPED_TRACE(mode);
    // The mode is set while the stream is stopped, and each pass starts a new stream with eight
    // buffers.
    Arena::SetNodeValue<gcstring>(device->GetTLStreamNodeMap(), "StreamBufferHandlingMode", mode.c_str());
    device->StartStream(8);
    Trigger();
    uint64_t const first = NextFrameId();
    // Three frames wait; the first two are on their way once the third is taken.
    for (int i = 0; i < 3; ++i) Trigger();
    uint64_t const next = NextFrameId();
    int64_t const skipped =
        Arena::GetNodeValue<int64_t>(device->GetTLStreamNodeMap(), "StreamDroppedFrameCount");
    if (mode == "OldestFirst") {
      // OldestFirst hands out every frame in order and drops none.
      EXPECT_EQ(next, first + 1);
      EXPECT_EQ(NextFrameId(), first + 2);
      EXPECT_EQ(skipped, 0);
    } else {
      // Worked example: with first = 5 and frames 6, 7 and 8 made, a next of 8 means 6 and 7 were
      // skipped, and the dropped count must then be 8 - 5 - 1 = 2.
      EXPECT_GT(next, first + 1);
      // Every frame skipped is counted as dropped by the stream.
      EXPECT_EQ(skipped, static_cast<int64_t>(next - first - 1));
    }
    device->StopStream();
  }
}

TEST_F(AravisBackend, StreamMisuseAndImageWaitsFailAsTheApiSays) {
  Open();
  SoftwareTrigger();
  // Before StartStream, both GetImage and StopStream are misuse. A stream with no buffers is an
  // invalid argument, and a second start of a running stream is misuse.
  EXPECT_EQ(ThrownKind([&] { device->GetImage(10); }), "LogicalError");
  EXPECT_EQ(ThrownKind([&] { device->StopStream(); }), "LogicalError");
  EXPECT_EQ(ThrownKind([&] { device->StartStream(0); }), "InvalidArgument");
  device->StartStream(2);
  EXPECT_EQ(ThrownKind([&] { device->StartStream(2); }), "LogicalError");
  // No trigger, no frame: the wait ends when it says.
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownKind([&] { device->GetImage(200); }), "Timeout");
  auto const waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 10 ms for timer granularity; the upper bound only catches a wait that
  // never ends.
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 5s);

  Trigger();
  Arena::IImage* image = device->GetImage(5000);
  // The address of the local pointer variable is not a buffer the stream handed out, so it is
  // refused.
  EXPECT_EQ(ThrownKind([&] { device->RequeueBuffer(reinterpret_cast<Arena::IBuffer*>(&image)); }), "InvalidArgument");
  // A buffer held across a stop is still given back, to nothing.
  device->StopStream();
  EXPECT_NO_THROW(device->RequeueBuffer(image));
  // The buffer was already given back by the requeue above, so giving it back again is refused.
  EXPECT_EQ(ThrownKind([&] { device->RequeueBuffer(image); }), "InvalidArgument");
  device->StartStream(2);
  Trigger();
  // Restarting after a stop delivers frames again.
  EXPECT_NO_THROW(NextFrameId());
}

TEST_F(AravisBackend, FramesWithLostPacketsArriveMarkedIncomplete) {
  Open();
  Arena::SetNodeValue<int64_t>(Camera(), "Width", 256);
  Arena::SetNodeValue<int64_t>(Camera(), "Height", 256);
  // With resend off, lost packets are not requested again, so frames that lack packets arrive as
  // they are.
  Arena::SetNodeValue<bool>(device->GetTLStreamNodeMap(), "StreamPacketResendEnable", false);
  device->StartStream(4);
  Arena::IImage* image = device->GetImage(5000);
  // Before any loss is turned on, the first frame is complete, so a later incomplete frame can
  // only come from the lost packets.
  EXPECT_FALSE(image->IsIncomplete());
  device->RequeueBuffer(image);
  // One packet in ten goes missing, so nearly every frame lacks some.
  emulator.LosePackets(0.1);
  bool incomplete = false;
  // The loop ends at the first incomplete frame, or after 20 frames.
  for (int frame = 0; frame < 20 && !incomplete; ++frame) {
    image = device->GetImage(5000);
    incomplete = image->IsIncomplete();
    device->RequeueBuffer(image);
  }
  EXPECT_TRUE(incomplete);
}

TEST_F(AravisBackend, ACameraThatStopsAnsweringIsLostAndItsStreamStillStops) {
  Open();
  device->StartStream(4);
  Arena::IImage* image = device->GetImage(5000);
  device->RequeueBuffer(image);
  // The camera stops answering, and the stream is still running.
  emulator.Stop();
  // aravis notices on its heartbeat, within a few seconds.
  ASSERT_TRUE(WaitUntil([&] { return !device->IsConnected(); }, 30s));
  // Frames that arrived before are still handed out; then the wait ends in an error, not a timeout.
  std::string ended = "none";
  // ThrownKind gives "none" for every frame that is still handed out, so the loop drains those
  // frames, up to eight, until GetImage throws.
  for (int i = 0; i < 8 && ended == "none"; ++i) {
    ended = ThrownKind([&] { device->RequeueBuffer(device->GetImage(100)); });
  }
  EXPECT_EQ(ended, "Generic");
  auto const start = std::chrono::steady_clock::now();
  EXPECT_EQ(ThrownKind([&] { Arena::GetNodeValue<int64_t>(Camera(), "Width"); }), "Generic");
  // The device knows the camera is lost and answers at once, without waiting on the network.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms) << "a lost camera is not asked";
  // StopStream reports the lost camera, yet the stream is stopped on this side all the same, which
  // is why the second StopStream is misuse.
  EXPECT_EQ(ThrownKind([&] { device->StopStream(); }), "Generic");
  // The stream is down on this side all the same.
  EXPECT_EQ(ThrownKind([&] { device->StopStream(); }), "LogicalError");
  // A lost device cannot stream again, so a new start fails with Generic, not as misuse.
  EXPECT_EQ(ThrownKind([&] { device->StartStream(4); }), "Generic");
}

}  // namespace
}  // namespace pelno::test
