/*
 * Tests a simulated Arena camera SDK (ArenaSim) through the Arena API that camera code calls:
 * discovery, opening and closing devices, typed feature nodes, injected failures and the image
 * stream. Each test adds cameras to the simulator's global state. It calls UpdateDevices before
 * GetDevices shows them, then creates a device from the listed info. Streams are fed from the
 * simulator side with PushFrame, EmitFrame, PushTimeout, PushNull or PushError. GetImage consumes
 * these entries in order, and every image taken must go back through RequeueBuffer before its
 * buffer can carry another frame.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ArenaSim::NodeMap;
using ArenaSim::WriteRecord;

// Fixture holding the one open system; the simulator's cameras and injected failures are global,
// so they are reset around every test.
class Simulator : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before opening, so nothing left by an earlier test (cameras, failures, an open system)
    // leaks in; only one system may be open at once.
    ArenaSim::Reset();
    system = Arena::OpenSystem();
  }
  void TearDown() override {
    // Tests that close the system themselves set this to null, so it is not closed twice.
    if (system != nullptr) Arena::CloseSystem(system);
    ArenaSim::Reset();
  }

  // Refreshes the list with a 100 ms update, then opens the first device whose serial matches;
  // records a failure and returns null when none does.
  Arena::IDevice* Open(std::string const& serial) {
    system->UpdateDevices(100);
    for (auto& info : system->GetDevices()) {
      if (info.SerialNumber() == serial.c_str()) return system->CreateDevice(info);
    }
    ADD_FAILURE() << "no device " << serial;
    return nullptr;
  }

  Arena::ISystem* system = nullptr;
};

TEST_F(Simulator, DiscoveryListsCamerasInOrderAndOpensEachOnce) {
  // With no cameras, an update reports no change and the list stays empty.
  EXPECT_FALSE(system->UpdateDevices(100));
  EXPECT_TRUE(system->GetDevices().empty());

  auto first = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  ArenaSim::AddCamera("10.0.0.8", "SER-B");
  EXPECT_TRUE(system->GetDevices().empty()) << "the list changes only on an update";
  // The update returns true because the list changed; devices appear in the order they were added.
  EXPECT_TRUE(system->UpdateDevices(100));
  auto devices = system->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].IpAddressStr(), "10.0.0.7");
  EXPECT_EQ(devices[1].SerialNumber(), "SER-B");

  Arena::IDevice* device = system->CreateDevice(devices[0]);
  EXPECT_TRUE(first.IsOpen());
  // An open device cannot be created a second time, and a destroyed one cannot be destroyed again.
  EXPECT_THROW(system->CreateDevice(devices[0]), GenICam::AccessException);
  system->DestroyDevice(device);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_THROW(system->DestroyDevice(device), GenICam::GenericException);

  // Injected failures stay on the camera handle and affect later calls on its listed info.
  first.FailDeviceCreation("device busy");
  EXPECT_THROW(system->CreateDevice(devices[0]), GenICam::GenericException);
  first.FailSerialNumberRead("read failed");
  EXPECT_THROW(devices[0].SerialNumber(), GenICam::GenericException);

  // Closing the system destroys what is still open.
  system->CreateDevice(devices[1]);
  // Closing destroys the still-open SER-B device; the null keeps TearDown from closing again.
  Arena::CloseSystem(system);
  system = nullptr;
  EXPECT_FALSE(ArenaSim::FindCamera("SER-B")->IsOpen());
}

TEST_F(Simulator, OneSystemAtATimeAndInjectedOpenFailures) {
  // A second open while the fixture's system is open is refused.
  EXPECT_THROW(Arena::OpenSystem(), GenICam::GenericException);
  Arena::CloseSystem(system);
  system = nullptr;
  ArenaSim::FailOpenSystem("no network interface");
  EXPECT_THROW(Arena::OpenSystem(), GenICam::GenericException);
  ArenaSim::FailOpenSystem("");
  system = Arena::OpenSystem();
  EXPECT_TRUE(ArenaSim::IsSystemOpen());
  EXPECT_EQ(ArenaSim::CurrentSystem(), system);
  EXPECT_FALSE(std::string(Arena::GetVersion().c_str()).empty());
}

TEST_F(Simulator, CamerasFromTheEnvironmentAreAddedOnOpen) {
  // Entries are split by ';' and fields by ','; ENV-2 carries an extra field and streams frames
  // without anything being pushed.
  Arena::CloseSystem(system);
  ::setenv(ArenaSim::CAMERAS_VARIABLE, "10.1.0.1,ENV-1;10.1.0.2,ENV-2,100", 1);
  system = Arena::OpenSystem();
  Arena::CloseSystem(system);
  system = Arena::OpenSystem();  // a second open adds nothing twice
  ::unsetenv(ArenaSim::CAMERAS_VARIABLE);
  // Both opens read the variable, but a camera already present is not added again, so two remain.
  ASSERT_EQ(ArenaSim::Cameras().size(), 2u);

  // The second one streams by itself.
  Arena::IDevice* device = Open("ENV-2");
  device->StartStream(4);
  Arena::IImage* image = device->GetImage(5000);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetPixelFormat(), ArenaSim::Pfnc::BayerRG12);
  device->RequeueBuffer(image);
  device->StopStream();
}

TEST_F(Simulator, FeaturesAreTypedAndEveryWriteIsRecorded) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  auto* nodes = device->GetNodeMap();

  // One write on each of the three node maps plus one command; each is recorded with its map.
  Arena::SetNodeValue<GenICam::gcstring>(nodes, "TriggerSource", "Line0");
  Arena::SetNodeValue<double>(nodes, "Gain", 2.5);
  Arena::SetNodeValue<bool>(device->GetTLStreamNodeMap(), "StreamPacketResendEnable", true);
  Arena::SetNodeValue<int64_t>(device->GetTLDeviceNodeMap(), "CcpSwitchoverKey", 0x2A50);
  Arena::ExecuteNode(nodes, "TimestampLatch");
  EXPECT_EQ(Arena::GetNodeValue<GenICam::gcstring>(nodes, "TriggerSource"), "Line0");
  EXPECT_EQ(Arena::GetNodeValue<double>(nodes, "Gain"), 2.5);
  EXPECT_EQ(Arena::GetNodeValue<GenICam::gcstring>(nodes, "DeviceSerialNumber"), "SER-A");

  // Refusals by kind: wrong value type, a value that is not an enumeration entry, out of range,
  // unknown feature, a key that can be written but not read, and a read-only value.
  EXPECT_THROW(Arena::SetNodeValue<double>(nodes, "TriggerSource", 1.0), GenICam::LogicalErrorException);
  EXPECT_THROW(Arena::SetNodeValue<GenICam::gcstring>(nodes, "TriggerSource", "Line9"),
               GenICam::InvalidArgumentException);
  EXPECT_THROW(Arena::SetNodeValue<double>(nodes, "Gain", 99.0), GenICam::OutOfRangeException);
  EXPECT_THROW(Arena::GetNodeValue<double>(nodes, "NoSuchFeature"), GenICam::InvalidArgumentException);
  EXPECT_THROW(Arena::GetNodeValue<int64_t>(device->GetTLDeviceNodeMap(), "CcpSwitchoverKey"),
               GenICam::AccessException);
  EXPECT_THROW(Arena::SetNodeValue<int64_t>(nodes, "TimestampLatchValue", 1), GenICam::AccessException);

  // Writes and executes are logged in call order, refused ones included with a false flag; the
  // failed reads above leave no record.
  std::vector<WriteRecord> const expected{
      {NodeMap::Camera, "TriggerSource", std::string("Line0"), true},
      {NodeMap::Camera, "Gain", 2.5, true},
      {NodeMap::Stream, "StreamPacketResendEnable", true, true},
      {NodeMap::TransportLayerDevice, "CcpSwitchoverKey", int64_t{0x2A50}, true},
      {NodeMap::Camera, "TimestampLatch", std::monostate{}, true},
      {NodeMap::Camera, "TriggerSource", 1.0, false},
      {NodeMap::Camera, "TriggerSource", std::string("Line9"), false},
      {NodeMap::Camera, "Gain", 99.0, false},
      {NodeMap::Camera, "TimestampLatchValue", int64_t{1}, false},
  };
  EXPECT_EQ(camera.Writes(), expected);
  // The simulator reads the key directly even though the API cannot.
  EXPECT_EQ(camera.GetInteger("CcpSwitchoverKey", NodeMap::TransportLayerDevice), 0x2A50);
}

TEST_F(Simulator, EnumerationNodesListTheirEntries) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  auto* nodes = device->GetNodeMap();
  // An enumeration defined after the device is opened is seen at once, with entries in the given
  // order.
  camera.DefineEnumeration(NodeMap::Camera, "PixelFormat", {"Mono8", "BayerRG8"}, "Mono8");
  GenApi::CEnumerationPtr const pixelFormat = nodes->GetNode("PixelFormat");
  ASSERT_TRUE(pixelFormat.IsValid());
  // Each lookup of a name returns the same node.
  EXPECT_EQ(nodes->GetNode("PixelFormat"), nodes->GetNode("PixelFormat"));
  EXPECT_EQ(std::string(nodes->GetNode("PixelFormat")->GetName()), "PixelFormat");
  GenApi::StringList_t entries;
  pixelFormat->GetSymbolics(entries);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "Mono8");
  EXPECT_EQ(entries[1], "BayerRG8");

  // Gain exists but is not an enumeration: the node is non-null, the enumeration pointer is
  // invalid, and using it throws.
  GenApi::CEnumerationPtr const gain = nodes->GetNode("Gain");
  EXPECT_NE(nodes->GetNode("Gain"), nullptr);
  EXPECT_FALSE(gain.IsValid());
  EXPECT_THROW(gain->GetSymbolics(entries), GenICam::AccessException);
  EXPECT_EQ(nodes->GetNode("NoSuchFeature"), nullptr);
  // The stream map has this enumeration without any definition in the test.
  GenApi::CEnumerationPtr const mode = device->GetTLStreamNodeMap()->GetNode("StreamBufferHandlingMode");
  ASSERT_TRUE(mode.IsValid());
  mode->GetSymbolics(entries);
  EXPECT_EQ(entries.size(), 3u);

  // A read failure on the enumeration also fails listing its entries.
  camera.FailReads(NodeMap::Camera, "PixelFormat", "bus error");
  EXPECT_THROW(pixelFormat->GetSymbolics(entries), GenICam::GenericException);
}

TEST_F(Simulator, ExposureIsClampedAndCanBeAdjusted) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  // Arguments are default, minimum, maximum and policy; with Clamp, an out-of-range write is cut
  // to the limit instead of throwing, so 500000 reads back as 458000.
  camera.DefineFloat(NodeMap::Camera, "ExposureTime", 5000.0, 100.0, 458000.0, ArenaSim::OutOfRange::Clamp);
  auto* nodes = Open("SER-A")->GetNodeMap();
  Arena::SetNodeValue<double>(nodes, "ExposureTime", 500000.0);
  EXPECT_EQ(Arena::GetNodeValue<double>(nodes, "ExposureTime"), 458000.0);
  // The adjust function changes each written value, so writing 10000 reads back as 9999.84.
  camera.SetFloatAdjust(NodeMap::Camera, "ExposureTime", [](double v) { return v - 0.16; });
  Arena::SetNodeValue<double>(nodes, "ExposureTime", 10000.0);
  EXPECT_EQ(Arena::GetNodeValue<double>(nodes, "ExposureTime"), 10000.0 - 0.16);
}

TEST_F(Simulator, InjectedNodeFailuresCarryTheirDescription) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  auto* nodes = device->GetNodeMap();

  // Denied write access blocks camera-side writes and commands only; host-side stream settings and
  // reads still work, and Gain keeps its default of 4.0.
  camera.DenyWriteAccess();
  EXPECT_THROW(Arena::ExecuteNode(nodes, "TimestampLatch"), GenICam::AccessException);
  EXPECT_THROW(Arena::SetNodeValue<double>(nodes, "Gain", 1.0), GenICam::AccessException);
  Arena::SetNodeValue<bool>(device->GetTLStreamNodeMap(), "StreamPacketResendEnable", true);  // host side
  EXPECT_EQ(Arena::GetNodeValue<double>(nodes, "Gain"), 4.0);
  camera.DenyWriteAccess(false);

  // Each injected failure carries its text as the exception description; a node-map failure fails
  // fetching the map itself.
  camera.FailWrites(NodeMap::Camera, "Gain", "write refused");
  camera.FailReads(NodeMap::Camera, "ExposureTime", "read timed out");
  camera.FailNodeMapAccess(NodeMap::Stream, "no stream");
  // Yields the description of the GenICam exception thrown, or a marker when the call succeeds.
  auto description = [](auto&& call) -> std::string {
    try {
      call();
    } catch (GenICam::GenericException const& e) {
      return e.GetDescription();
    }
    return "no exception";
  };
  EXPECT_EQ(description([&] { Arena::SetNodeValue<double>(nodes, "Gain", 1.0); }), "write refused");
  EXPECT_EQ(description([&] { Arena::GetNodeValue<double>(nodes, "ExposureTime"); }), "read timed out");
  EXPECT_EQ(description([&] { device->GetTLStreamNodeMap(); }), "no stream");
  // Failures are per feature, so an unrelated write still succeeds.
  Arena::SetNodeValue<double>(nodes, "TriggerDelay", 7.0);  // other features still work
}

TEST_F(Simulator, StreamDeliversQueuedEntriesInOrder) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  // GetImage before StartStream throws.
  EXPECT_THROW(device->GetImage(10), GenICam::GenericException) << "no stream yet";

  ArenaSim::Frame frame;
  frame.pixelFormat = ArenaSim::Pfnc::Mono8;
  frame.width = 2;
  frame.height = 1;
  frame.data = {7, 9};
  // An id above 32 bits checks that 64-bit frame ids survive.
  frame.frameId = (1ull << 32) + 5;
  frame.timestampNs = 123456789;
  frame.incomplete = true;
  // Entries pushed before the stream starts are kept and handed out in push order once it starts.
  camera.PushFrame(frame);
  camera.PushNull();
  camera.PushTimeout();
  camera.PushError("link lost");
  // Sets the format and size of emitted frames: BayerRG8 at 4 by 2 fills 8 bytes.
  camera.SetStreamFormat(ArenaSim::Pfnc::BayerRG8, 4, 2);
  // EmitFrame continues from the last id given, so (1 << 32) + 5 becomes (1 << 32) + 6.
  uint64_t const emitted = camera.EmitFrame();
  ArenaSim::Frame empty;
  empty.hasImageData = false;
  camera.PushFrame(empty);

  device->StartStream(10);
  EXPECT_EQ(camera.StreamBufferCount(), 10u);
  Arena::IImage* image = device->GetImage(1000);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetFrameId(), (1ull << 32) + 5);
  EXPECT_EQ(image->GetTimestampNs(), 123456789u);
  EXPECT_TRUE(image->IsIncomplete());
  EXPECT_EQ(image->GetPixelFormat(), ArenaSim::Pfnc::Mono8);
  EXPECT_EQ(std::vector<uint8_t>(image->GetData(), image->GetData() + image->GetSizeFilled()),
            (std::vector<uint8_t>{7, 9}));
  device->RequeueBuffer(image);

  // A pushed null comes out as a null image.
  EXPECT_EQ(device->GetImage(1000), nullptr);
  auto const start = std::chrono::steady_clock::now();
  // A queued timeout throws at once, despite the 60 s wait asked for.
  EXPECT_THROW(device->GetImage(60000), GenICam::TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "a queued timeout is immediate";
  // GenICam's TimeoutException derives from GenericException, so it is caught first to tell a
  // queued error apart from a timeout.
  try {
    device->GetImage(1000);
    FAIL() << "expected the queued error";
  } catch (GenICam::TimeoutException const&) {
    FAIL() << "not a timeout";
  } catch (GenICam::GenericException const& e) {
    EXPECT_STREQ(e.GetDescription(), "link lost");
  }

  image = device->GetImage(1000);
  EXPECT_EQ(image->GetFrameId(), emitted);
  EXPECT_EQ(emitted, (1ull << 32) + 6) << "the counter follows the last given id";
  EXPECT_EQ(image->GetWidth(), 4u);
  EXPECT_EQ(image->GetSizeFilled(), 8u);
  EXPECT_FALSE(image->IsIncomplete());
  device->RequeueBuffer(image);
  image = device->GetImage(1000);
  EXPECT_FALSE(image->HasImageData());
  device->RequeueBuffer(image);
  // Every buffer has been requeued, so the stream drains.
  EXPECT_TRUE(camera.WaitUntilDrained(1s));
}

TEST_F(Simulator, WaitsAreBoundedByTimeoutAndBufferCount) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  device->StartStream(2);
  // Starting a stream that is already running throws.
  EXPECT_THROW(device->StartStream(2), GenICam::GenericException);

  auto const start = std::chrono::steady_clock::now();
  // With an empty queue, the wait runs its full 30 ms before timing out.
  EXPECT_THROW(device->GetImage(30), GenICam::TimeoutException);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);

  // Three frames but two buffers: the third stays pending until a buffer is requeued.
  for (int i = 0; i < 3; ++i) camera.EmitFrame();
  Arena::IImage* first = device->GetImage(1000);
  Arena::IImage* second = device->GetImage(1000);
  EXPECT_THROW(device->GetImage(20), GenICam::TimeoutException) << "both buffers are out";
  EXPECT_EQ(camera.BuffersOutstanding(), 2u);
  device->RequeueBuffer(first);
  // Requeuing a buffer that is already back throws.
  EXPECT_THROW(device->RequeueBuffer(first), GenICam::GenericException);
  Arena::IImage* third = device->GetImage(1000);
  EXPECT_EQ(third->GetFrameId(), second->GetFrameId() + 1);
  device->RequeueBuffer(second);
  device->RequeueBuffer(third);

  // The limit caps every wait, whatever timeout the caller passes.
  ArenaSim::LimitImageWait(10ms);
  auto const limited = std::chrono::steady_clock::now();
  EXPECT_THROW(device->GetImage(60000), GenICam::TimeoutException);
  EXPECT_LT(std::chrono::steady_clock::now() - limited, 10s);

  camera.EmitFrame();
  // Stopping discards pending frames; a second stop throws.
  device->StopStream();
  EXPECT_EQ(camera.PendingFrames(), 0u) << "a stop discards queued frames";
  EXPECT_THROW(device->StopStream(), GenICam::GenericException);
}

TEST_F(Simulator, AWaitingRetrievalWakesForAFramePushedLater) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  device->StartStream(4);
  Arena::IImage* image = nullptr;
  std::thread consumer([&] { image = device->GetImage(10000); });
  // Emitting only after the consumer is waiting checks that a blocked GetImage wakes, not that a
  // queued frame is found.
  ASSERT_TRUE(camera.WaitForImageRequests(1, 5s));
  uint64_t const id = camera.EmitFrame();
  consumer.join();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetFrameId(), id);
  device->RequeueBuffer(image);
}

TEST_F(Simulator, FrameRateKeepsTheQueueWithinTheBufferCount) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  // The camera emits on its own; frames beyond the three buffers are not queued, and ids keep
  // rising.
  camera.StartFrameRate(500);
  device->StartStream(3);
  uint64_t previous = 0;
  for (int i = 0; i < 5; ++i) {
    Arena::IImage* image = device->GetImage(5000);
    ASSERT_NE(image, nullptr);
    EXPECT_GT(image->GetFrameId(), previous);
    previous = image->GetFrameId();
    device->RequeueBuffer(image);
  }
  EXPECT_LE(camera.PendingFrames(), 3u);
  camera.StopFrameRate();
}

TEST_F(Simulator, ARemovedCameraFailsItsOpenDevice) {
  auto camera = ArenaSim::AddCamera("10.0.0.7", "SER-A");
  Arena::IDevice* device = Open("SER-A");
  device->StartStream(4);
  // Removing the camera leaves the device handle open but disconnected; it must still be destroyed
  // through the system.
  ArenaSim::RemoveCamera("SER-A");
  ArenaSim::LimitImageWait(10ms);
  EXPECT_FALSE(device->IsConnected());
  try {
    // A lost device fails the wait with a GenericException that is not a timeout, even with the
    // wait limited to 10 ms.
    device->GetImage(1000);
    FAIL() << "expected an exception";
  } catch (GenICam::TimeoutException const&) {
    FAIL() << "a lost device is not a timeout";
  } catch (GenICam::GenericException const&) {
  }
  EXPECT_THROW(Arena::GetNodeValue<double>(device->GetNodeMap(), "Gain"), GenICam::GenericException);
  // The update after the removal reports no change.
  EXPECT_FALSE(system->UpdateDevices(100));
  system->DestroyDevice(device);
}

}  // namespace
