/*
 * Tests a camera's acquisition against a simulated Arena camera. Frames pushed into the simulator
 * pass through the camera's acquisition thread, where they are checked, converted when the output
 * format asks for it, queued and handed to an image callback. The fixture supplies the simulator
 * target, the captured SDK log, the recorded images and errors, and helpers such as Streaming,
 * Connected and Drain. Tests compare delivered pixels and metadata, drop counts per cause and log
 * lines, including the received and reported totals. Many tests raise the SDK severity to DEBUG to
 * see per-frame drop lines and restore INFO at the end.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "simulatedCamera.h"
#include "utilities/sanitizers.h"

namespace pelno::test {
namespace {

using ArenaSim::Frame;
using pelno::camera::Camera;
using pelno::camera::FrameDropCause;
using pelno::sdk::PixelFormat;
using pelno::sdk::Severity;
namespace Pfnc = ArenaSim::Pfnc;

// Small frames keep the pixel comparisons cheap.
constexpr std::size_t WIDTH = 6;
constexpr std::size_t HEIGHT = 4;

// A frame with a pattern that differs from pixel to pixel.
Frame MakeFrame(uint64_t pfnc, std::optional<uint64_t> frameId = std::nullopt) {
  // RGB formats carry three samples per pixel, while mosaic and mono formats carry one: 6 x 4
  // gives 72 samples for RGB8 and 24 for BayerRG12.
  std::size_t const samples = WIDTH * HEIGHT * (pfnc == Pfnc::RGB8 || pfnc == Pfnc::RGB12 ? 3 : 1);
  std::vector<uint16_t> pattern(samples);
  // Sample i is (i * 37) % 251, for example 0, 37, 74 and then 8 at i = 7, so neighbouring pixels
  // differ and a shifted or swapped buffer shows up.
  for (std::size_t i = 0; i < samples; ++i) pattern[i] = static_cast<uint16_t>((i * 37) % 251);
  Frame frame;
  frame.pixelFormat = pfnc;
  frame.width = WIDTH;
  frame.height = HEIGHT;
  // Pack lays out the 16-bit samples in the bytes that the given format uses.
  frame.data = ArenaSim::Pack(pfnc, pattern);
  frame.frameId = frameId;
  return frame;
}

// What the platform's own conversion makes of the frame.
std::vector<uint8_t> Converted(Frame const& frame, uint64_t pfnc) {
  // Both images are destroyed before returning, so the later check that no factory image is still
  // alive counts only the camera's own images.
  Arena::IImage* const source =
      Arena::ImageFactory::Create(frame.data.data(), frame.data.size(), frame.width, frame.height, frame.pixelFormat);
  Arena::IImage* const converted = Arena::ImageFactory::Convert(source, pfnc, Arena::DirectionalInterpolation);
  std::vector<uint8_t> bytes(converted->GetData(), converted->GetData() + converted->GetSizeFilled());
  Arena::ImageFactory::Destroy(converted);
  Arena::ImageFactory::Destroy(source);
  return bytes;
}

// Minor page faults of the process, less those of the calling thread.
long OtherThreadsMinorFaults() {
  rusage process{};
  rusage thread{};
  // RUSAGE_THREAD is a Linux extension of getrusage.
  getrusage(RUSAGE_SELF, &process);
  getrusage(RUSAGE_THREAD, &thread);
  // Subtracting the calling thread's faults leaves those of the other threads, the camera's among
  // them.
  return process.ru_minflt - thread.ru_minflt;
}

class CameraAcquisition : public SimulatedCameraTest {
 protected:
  // Counts lines whose severity and whole text both match, so a line that only contains the text
  // does not count.
  std::size_t Exactly(Severity severity, std::wstring const& text) const {
    std::size_t n = 0;
    for (auto const& line : log.Lines()) n += (line.severity == severity && line.message == text) ? 1 : 0;
    return n;
  }
  // Each total must be logged exactly once; every use in these tests comes after the camera has
  // been destroyed.
  void ExpectTotals(uint64_t received, uint64_t reported) const {
    EXPECT_EQ(Exactly(Severity::INFO, L"Received " + std::to_wstring(received) + L" camera images in total."), 1u);
    EXPECT_EQ(Exactly(Severity::INFO, L"Reported " + std::to_wstring(reported) + L" camera images to the customer."),
              1u);
  }
  uint64_t Dropped(FrameDropCause cause) const {
    // The drop counts form an array indexed by the cause's enum value.
    return camera->GetFrameCounts().dropped[static_cast<std::size_t>(cause)];
  }
  std::vector<uint32_t> DeliveredIds() const {
    std::vector<uint32_t> ids;
    for (auto const& metaData : images.MetaData()) ids.push_back(metaData.frameId);
    return ids;
  }
};

TEST_F(CameraAcquisition, AFullQueueDropsTheNewestFrameAndKeepsTheRestInOrder) {
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  Streaming(pelno::sdk::BayerRG12, 2);
  // Hold keeps the callback from returning so that the queue can fill.
  images.Hold();
  // Frame 0 occupies the client; frames 1 and 2 fill the queue.
  target->PushFrame(MakeFrame(Pfnc::BayerRG12, 0));
  // Waiting until the callback is blocked on frame 0 makes sure the next frames go into the queue
  // rather than to the client.
  ASSERT_TRUE(images.WaitUntilBlocked());
  // Three more frames follow, 1 to 3; two fit, so frame 3 is the one dropped and the queue keeps 1
  // and 2.
  for (int i = 0; i < 3; ++i) target->EmitFrame();
  Drain();
  EXPECT_EQ(Exactly(Severity::DEBUG, L"Camera image buffer full, dropping frame 3"), 1u);
  EXPECT_EQ(log.Count(L"dropping frame"), 1u);
  // The first drop is reported at once, with its cause.
  EXPECT_EQ(Exactly(Severity::WARNING, L"Dropped 1 camera frame: 1 queue full (the image callback is too slow)"), 1u);
  EXPECT_EQ(Dropped(FrameDropCause::QueueFull), 1u);
  EXPECT_EQ(camera->GetFrameCounts().Dropped(), 1u);

  images.Release();
  ASSERT_TRUE(images.WaitForCount(3));
  // Four frames came in, 0 to 3; one was dropped and three were delivered.
  EXPECT_EQ(camera->GetFrameCounts().received, 4u);
  EXPECT_EQ(camera->GetFrameCounts().delivered, 3u);
  camera.reset();
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  // Ids 0, 1 and 2 show that the queue kept its order and that the dropped newest frame never
  // appears.
  EXPECT_EQ(DeliveredIds(), (std::vector<uint32_t>{0, 1, 2}));
  ExpectTotals(4, 3);
}

TEST_F(CameraAcquisition, FramesAreDeliveredAsTheyComeConvertedToRgbOrDroppedOnAFormatMismatch) {
  struct Case {
    PixelFormat output;
    uint64_t cameraFormat;
    bool delivered;
    uint64_t conversion;  // 0: delivered as the camera sent it
    std::size_t bytesPerPixel;
  };
  // The conversion column names the format used for the reference conversion, and bytesPerPixel is
  // the output size: 3 for RGB8, and 6 for RGB12 with two bytes per channel. An output of 0 passes
  // on whatever the camera sends, even Mono8.
  std::vector<Case> const cases{
      {pelno::sdk::BayerRG12, Pfnc::BayerRG8, false, 0, 0},
      {pelno::sdk::BayerRG8, Pfnc::Mono8, false, 0, 0},
      {pelno::sdk::RGB8, Pfnc::BayerRG12, true, Pfnc::RGB8, 3},
      {pelno::sdk::RGB8, Pfnc::BayerRG8, true, Pfnc::RGB8, 3},
      {pelno::sdk::RGB12, Pfnc::BayerRG12Packed, true, Pfnc::RGB12, 6},
      // Twelve-bit samples made from eight would only look like them.
      {pelno::sdk::RGB12, Pfnc::BayerRG8, false, 0, 0},
      {pelno::sdk::BayerRG12packed, Pfnc::BayerRG12Packed, true, 0, 0},
      {static_cast<PixelFormat>(0), Pfnc::Mono8, true, 0, 0},
  };
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  for (Case const& c : cases) {
    SCOPED_TRACE("output " + std::to_string(c.output) + ", camera format " + std::to_string(c.cameraFormat));
    log.Clear();
    images.Clear();
    Streaming(c.output);
    Frame const frame = MakeFrame(c.cameraFormat);
    // The frame is pushed twice so that the report of a second drop can be seen when the stream
    // stops.
    target->PushFrame(frame);
    target->PushFrame(frame);
    Drain();
    // Destruction would drop what is still queued.
    if (c.delivered) {
      ASSERT_TRUE(images.WaitForCount(2));
    }
    // The count is read before reset, while the camera still exists.
    uint64_t const wrongFormat = Dropped(FrameDropCause::WrongFormat);
    camera.reset();
    if (!c.delivered) {
      EXPECT_EQ(images.Count(), 0u);
      auto const line = L"Unexpected output pixel format (" + std::to_wstring(c.cameraFormat) + L"), dropping frame ";
      EXPECT_EQ(log.Count(Severity::DEBUG, line), 2u);
      EXPECT_EQ(wrongFormat, 2u);
      // Reported, not once a frame: the first at once, the second when the stream stops.
      EXPECT_EQ(log.Count(Severity::WARNING, L"1 wrong format (the output cannot be made from the camera's pixel format)"),
                2u);
      ExpectTotals(2, 0);
      continue;
    }
    EXPECT_EQ(wrongFormat, 0u);
    ASSERT_EQ(images.Count(), 2u);
    auto const metaData = images.MetaData().front();
    EXPECT_EQ(metaData.pixelFormat, c.output);
    EXPECT_EQ(metaData.width, WIDTH);
    EXPECT_EQ(metaData.height, HEIGHT);
    auto const pixels = images.PixelData(0);
    if (c.conversion != 0) {
      // For RGB8 this is 6 x 4 x 3 = 72 bytes.
      EXPECT_EQ(pixels.size(), WIDTH * HEIGHT * c.bytesPerPixel);
      // The camera's conversion must match the platform's own byte for byte.
      EXPECT_EQ(pixels, Converted(frame, c.conversion));
    } else {
      // Without a conversion the bytes are the camera's, unchanged.
      EXPECT_EQ(pixels, frame.data);
    }
    ExpectTotals(2, 2);
    // Every factory image made for the two frames must have been destroyed.
    EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
  }
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
}

TEST_F(CameraAcquisition, MetadataCarriesTheLowFrameIdAndBothTimestamps) {
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  Streaming();
  // 2^32 + 5 has 5 in its low 32 bits, which is the frame id the metadata must hold.
  uint64_t const big = (uint64_t{1} << 32) + 5;
  Frame frame = MakeFrame(Pfnc::BayerRG12, big);
  // 123456789999 ns becomes 123456789 us once the trailing 999 ns are cut off.
  frame.timestampNs = 123456789999;
  Frame incomplete = MakeFrame(Pfnc::BayerRG12, big + 1);
  incomplete.incomplete = true;
  // Ids big + 1 and big + 2 are 4294967302 and 4294967303; the drop lines print them in full, not
  // cut to 32 bits like the metadata.
  Frame empty = MakeFrame(Pfnc::BayerRG12, big + 2);
  empty.hasImageData = false;

  // Host time is read before and after delivery, so the host timestamp must fall between the two
  // readings in microseconds since the epoch.
  auto const hostBefore = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  target->PushFrame(frame);
  target->PushFrame(incomplete);
  target->PushFrame(empty);
  Drain();
  ASSERT_TRUE(images.WaitForCount(1));
  auto const hostAfter = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();

  auto const metaData = images.MetaData().at(0);
  EXPECT_EQ(metaData.frameId, 5u);
  EXPECT_EQ(metaData.cameraTimestampUs, 123456789u);
  EXPECT_GE(metaData.hostTimestampUs, static_cast<uint64_t>(hostBefore));
  EXPECT_LE(metaData.hostTimestampUs, static_cast<uint64_t>(hostAfter));
  EXPECT_EQ(Exactly(Severity::DEBUG, L"Received incomplete image, dropping frame 4294967302"), 1u);
  EXPECT_EQ(Exactly(Severity::DEBUG, L"Received buffer with no image data, dropping frame 4294967303"), 1u);
  EXPECT_EQ(Dropped(FrameDropCause::Incomplete), 1u);
  EXPECT_EQ(Dropped(FrameDropCause::NoImageData), 1u);
  camera.reset();
  ExpectTotals(1, 1);
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
}

TEST_F(CameraAcquisition, FramesTheStreamDroppedItselfAreCountedByCauseFromItsStartOn) {
  using ArenaSim::NodeMap;
  Connected();
  // What the stream counted before this stream started is not its drops; a stream
  // without a counter (here the incomplete frames') leaves that cause to the driver.
  target->DefineInteger(NodeMap::Stream, "StreamDroppedFrameCount", 7);
  target->DefineInteger(NodeMap::Stream, "StreamLostFrameCount", 0);
  target->DefineInteger(NodeMap::Stream, "StreamMissedFrameCount", 0);
  camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  // The dropped counter goes from 7 to 10, giving 3 overwritten, and the lost counter from 0 to 2,
  // giving 2 without a stream buffer: 5 in all.
  target->SetValue(NodeMap::Stream, "StreamDroppedFrameCount", int64_t{10});
  target->SetValue(NodeMap::Stream, "StreamLostFrameCount", int64_t{2});
  // This wait passes only if the counters are read while the stream runs, before any stop.
  ASSERT_TRUE(WaitUntil([&] { return camera->GetFrameCounts().Dropped() == 5; }));
  EXPECT_EQ(Dropped(FrameDropCause::Overwritten), 3u);
  EXPECT_EQ(Dropped(FrameDropCause::NoStreamBuffer), 2u);
  EXPECT_TRUE(log.WaitFor(L"3 overwritten (the stream kept only the newest frame while the driver was busy)"));

  // The last drops are read when the stream stops, between two looks or not.
  target->SetValue(NodeMap::Stream, "StreamMissedFrameCount", int64_t{4});
  camera->Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  EXPECT_EQ(Dropped(FrameDropCause::Missing), 4u);
  EXPECT_EQ(Dropped(FrameDropCause::Incomplete), 0u);
  EXPECT_EQ(log.Count(Severity::WARNING, L"4 missing (never arrived)"), 1u);
  EXPECT_EQ(log.Count(Severity::WARNING, L"2 no stream buffer (the stream had no free buffer)"), 1u);
  // 3 + 2 + 4 = 9 drops in all, and none of them incomplete.
  EXPECT_EQ(camera->GetFrameCounts().Dropped(), 9u);
}

TEST_F(CameraAcquisition, OnceWarmEachFrameGoesIntoABufferAReleasedImageGaveBack) {
  // Full-size frames, a mosaic passed on as it came and one demosaiced: a new buffer
  // a frame would be 507 or 1519 pages.
  constexpr std::size_t FULL_WIDTH = 1920;
  constexpr std::size_t FULL_HEIGHT = 1080;
  Frame frame;
  frame.pixelFormat = Pfnc::BayerRG8;
  frame.width = FULL_WIDTH;
  frame.height = FULL_HEIGHT;
  // 1920 x 1080 one-byte samples make 2,073,600 bytes, or 506.25 pages of 4096 bytes, rounded up
  // to 507. Demosaiced to RGB8 the frame is three times that size, 1519 pages.
  frame.data.assign(FULL_WIDTH * FULL_HEIGHT, 0x5A);
  for (pelno::sdk::PixelFormat const output : {pelno::sdk::BayerRG8, pelno::sdk::RGB8}) {
    SCOPED_TRACE(output == pelno::sdk::RGB8 ? "RGB8" : "BayerRG8");
    Connected(output);
    std::mutex mutex;
    std::set<uint8_t const*> buffers;
    std::atomic<std::size_t> delivered{0};
    // The set records each distinct pixel buffer address that the callback sees.
    camera->SetImageCallback([&](std::unique_ptr<pelno::sdk::IImage> image) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        buffers.insert(image->GetPixelData().data());
      }
      ++delivered;
    });
    camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    // Waiting for each frame before pushing the next keeps one image in flight, so a single buffer
    // can go round.
    auto const deliver = [&](std::size_t frames) {
      for (std::size_t i = 0; i < frames; ++i) {
        std::size_t const next = delivered + 1;
        target->PushFrame(frame);
        ASSERT_TRUE(WaitUntil([&] { return delivered == next; }));
      }
    };
    // Three warm-up frames let the buffers be allocated before measuring; the set is then cleared
    // so that only reuse is counted.
    deliver(3);
    {
      std::lock_guard<std::mutex> lock(mutex);
      buffers.clear();
    }
    long const faultsBefore = OtherThreadsMinorFaults();
    deliver(50);
    long const faults = OtherThreadsMinorFaults() - faultsBefore;
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(buffers.size(), 1u) << "one image at a time, so one buffer goes round";
    }
#if defined(PELNO_ADDRESS_SANITIZER) || defined(PELNO_THREAD_SANITIZER)
    (void)faults;  // the sanitizers' own bookkeeping faults pages in
#else
    // Fewer than 50 faults over 50 frames is under one per frame, whereas a fresh buffer for each
    // frame would fault hundreds of pages.
    EXPECT_LT(faults, 50) << "minor page faults of the camera's threads over 50 frames";
#endif
    camera.reset();
  }
}

TEST_F(CameraAcquisition, PixelsTakenFromAnImageAndHandedBackCarryALaterFrame) {
  Connected(pelno::sdk::BayerRG12);
  std::mutex mutex;
  std::vector<uint8_t const*> buffers;
  std::vector<std::vector<uint8_t>> pixels;
  camera->SetImageCallback([&](std::unique_ptr<pelno::sdk::IImage> image) {
    // The pixels are taken out of the image and copied for the later comparison, and the vector
    // itself is handed back for reuse.
    std::vector<uint8_t> taken = pelno::sdk::TakePixelData(*image);
    std::lock_guard<std::mutex> lock(mutex);
    buffers.push_back(taken.data());
    pixels.push_back(taken);
    // As a publisher does once the bytes are sent.
    pelno::sdk::ReturnPixelBuffer(*image, std::move(taken));
  });
  camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  Frame const first = MakeFrame(Pfnc::BayerRG12, 1);
  Frame second = MakeFrame(Pfnc::BayerRG12, 2);
  // XOR with 0x05 changes every byte, so stale bytes from the first frame would show in the
  // second.
  for (auto& byte : second.data) byte = static_cast<uint8_t>(byte ^ 0x05);
  target->PushFrame(first);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return buffers.size() == 1;
  }));
  target->PushFrame(second);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return buffers.size() == 2;
  }));
  std::lock_guard<std::mutex> lock(mutex);
  // The same address means the second frame was written into the buffer the callback handed back.
  EXPECT_EQ(buffers[1], buffers[0]);
  EXPECT_EQ(pixels[0], first.data);
  EXPECT_EQ(pixels[1], second.data);
}

TEST_F(CameraAcquisition, WithoutAnImageCallbackNothingIsCountedOrLogged) {
  // The camera is built directly rather than through the fixture's helpers, so no image callback
  // is set.
  camera = std::make_unique<Camera>(IP, 10);
  camera->Initialize();
  camera->Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  Frame incomplete = MakeFrame(Pfnc::BayerRG12);
  incomplete.incomplete = true;
  target->EmitFrame();
  target->PushFrame(incomplete);
  target->PushFrame(MakeFrame(Pfnc::BayerRG8));
  Drain();
  camera.reset();
  // No drop lines appear even for the incomplete and mismatched frames, and both totals stay 0.
  EXPECT_EQ(log.Count(L"dropping frame"), 0u);
  ExpectTotals(0, 0);
}

TEST_F(CameraAcquisition, AcquisitionErrorsReachTheErrorCallbackAndStreamingGoesOn) {
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  Streaming(pelno::sdk::RGB8);
  // A timeout, a null buffer and an acquisition error come first; of these only the error reaches
  // the error callback, and the timeout is logged at DEBUG.
  target->PushTimeout();
  target->PushNull();
  target->PushError("cable unplugged");
  Drain();
  // The next two frames fail in conversion, once by an exception and once by a null result, and
  // both must reach the error callback.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::Throw, "demosaic failed");
  target->EmitFrame();
  Drain();
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::ReturnNull);
  target->EmitFrame();
  // Drained also means every buffer went back to the stream despite the failures.
  Drain();
  EXPECT_EQ(target->BuffersOutstanding(), 0u);
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::None);
  // A good frame after the failures is still delivered, so streaming went on.
  uint64_t const good = target->EmitFrame();
  ASSERT_TRUE(images.WaitForCount(1));
  EXPECT_EQ(images.MetaData().at(0).frameId, good);

  auto const reported = errors.Errors();
  ASSERT_EQ(reported.size(), 3u);
  for (std::size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(reported[i].code, pelno::sdk::UNKNOWN_ERROR);
    static char const* const texts[] = {"cable unplugged", "demosaic failed", "Image conversion returned no image"};
    EXPECT_NE(reported[i].text.find(std::string("Extra information: Camera acquisition error: ") + texts[i]),
              std::string::npos)
        << reported[i].text;
  }
  EXPECT_EQ(log.Count(Severity::DEBUG, L"Camera acquisition thread: no image received within timeout."), 1u);
  camera.reset();
  EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
  // Three frames count as received, the two that failed conversion and the good one, and only the
  // good one is reported.
  ExpectTotals(3, 1);
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
}

TEST_F(CameraAcquisition, WithoutAnErrorCallbackErrorsAreSkipped) {
  // The pushed error must not stop the next frame, and no error may be recorded.
  Connected(pelno::sdk::BayerRG12, 10, false).Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
  target->PushError("cable unplugged");
  target->EmitFrame();
  ASSERT_TRUE(images.WaitForCount(1));
  EXPECT_TRUE(errors.Errors().empty());
}

TEST_F(CameraAcquisition, DestroyingAStreamingCameraDeliversNoQueuedImage) {
  Streaming();
  // The client is busy with frame 1 until the camera has been closed by the destructor.
  images.Hold([this] { return !target->IsOpen(); });
  for (int i = 0; i < 3; ++i) target->EmitFrame();
  ASSERT_TRUE(images.WaitUntilBlocked());
  Drain();
  camera.reset();
  // Frames 2 and 3 were still queued at destruction and are dropped rather than delivered.
  EXPECT_EQ(DeliveredIds(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(Exactly(Severity::INFO, L"Camera stream stopped."), 1u);
  ExpectTotals(3, 1);
}

TEST_F(CameraAcquisition, DestroyingACameraThatIsGoneReturnsQuietly) {
  Streaming();
  // With the camera removed, stopping throws; the destructor catches the exception and logs it.
  ArenaSim::RemoveCamera(SERIAL);
  camera.reset();
  EXPECT_EQ(Exactly(Severity::WARNING, L"Exception occurred while stopping camera stream in destructor. Suppressing."),
            1u);
  // Neither total counts any frame, since none was pushed.
  ExpectTotals(0, 0);
}

// A camera that is gone fails every wait at once: one report (code 0), and the
// acquisition thread ends instead of spinning on errors.
TEST_F(CameraAcquisition, ALostCameraIsReportedOnceAndItsAcquisitionEnds) {
  Streaming();
  ArenaSim::RemoveCamera(SERIAL);
  ASSERT_TRUE(WaitUntil([&] { return !errors.Errors().empty(); }));
  // This snapshots the requests made so far; any new request would mean the thread kept waiting.
  uint64_t const requests = target->ImageRequests();
  // Had the thread gone on, it would ask again within one image wait.
  EXPECT_FALSE(target->WaitForImageRequests(requests + 1, std::chrono::milliseconds(300)));
  auto const reported = errors.Errors();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].code, pelno::sdk::CONNECTION_FAILED);
  EXPECT_NE(reported[0].text.find("Camera lost: "), std::string::npos) << reported[0].text;
  // The error log names the camera by its address.
  EXPECT_EQ(log.Count(Severity::ERROR, L"Camera 192.168.10.3 lost: "), 1u);
  camera.reset();
}

TEST_F(CameraAcquisition, DestructionWaitsForAtMostOneImageWait) {
  // The real wait this time: no cap on the simulator's image wait.
  ArenaSim::Reset();
  target.emplace(ArenaSim::AddCamera(IP, SERIAL));
  Streaming();
  ASSERT_TRUE(target->WaitForImageRequests(1, WAIT));
  auto const start = std::chrono::steady_clock::now();
  camera.reset();
  // Destruction must take under 2 seconds even though an image request is pending.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The camera must be closed once destruction returns.
  EXPECT_FALSE(target->IsOpen());
}

}  // namespace
}  // namespace pelno::test
