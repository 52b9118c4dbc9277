#include "camera/camera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "camera/cameraArenaLibrary.h"
#include "pelno/sdk/utilities.h"
#include "utilities/bufferPool.h"
#include "utilities/deferredJoins.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::sdk {

ICamera::~ICamera() = default;

}  // namespace pelno::sdk

namespace pelno::camera {

using pelno::sdk::Exception;
using pelno::sdk::PixelFormat;
using pelno::sdk::Severity;
using pelno::utilities::WidenLeniently;

namespace {

constexpr uint64_t IMAGE_WAIT_MS = 1000;
constexpr std::size_t STREAM_BUFFERS = 100;
// Buffers kept for the next frames beyond those the queue can hold: the one being
// filled and the one in the image callback. The bound caps what an idle camera keeps.
constexpr unsigned long SPARE_PIXEL_BUFFERS = 2;
constexpr unsigned long MOST_PIXEL_BUFFERS = 16;
// How often the acquisition thread reads the stream's own drop counters.
constexpr auto STREAM_COUNTER_PERIOD = std::chrono::seconds(1);
// Where the exposure's middle falls after the trigger edge.
constexpr double EXPOSURE_CENTRE_US = 229292.8;

namespace pfnc {
constexpr uint64_t BayerRG8 = 0x01080009;
constexpr uint64_t BayerRG12 = 0x01100011;
constexpr uint64_t BayerRG12Packed = 0x010C002B;
constexpr uint64_t BayerRG12p = 0x010C0059;
constexpr uint64_t RGB8 = 0x02180014;
constexpr uint64_t RGB12 = 0x0230001A;
}  // namespace pfnc

// The stream's counters of frames it dropped itself (the stream node map's integer
// features), and what each counts.
struct StreamCounter {
  char const* feature;
  FrameDropCause cause;
};
constexpr StreamCounter STREAM_COUNTERS[] = {
    {"StreamDroppedFrameCount", FrameDropCause::Overwritten},
    {"StreamLostFrameCount", FrameDropCause::NoStreamBuffer},
    {"StreamMissedFrameCount", FrameDropCause::Missing},
    {"StreamIncompleteFrameCount", FrameDropCause::Incomplete},
};

// RGB12 keeps twelve bits a sample: made from eight, it would only look like it.
bool HasTwelveBitSamples(uint64_t code) {
  return code == pfnc::BayerRG12 || code == pfnc::BayerRG12Packed || code == pfnc::BayerRG12p || code == pfnc::RGB12;
}

PixelFormat FromPfnc(uint64_t code) {
  switch (code) {
    case pfnc::BayerRG8: return pelno::sdk::BayerRG8;
    case pfnc::BayerRG12: return pelno::sdk::BayerRG12;
    case pfnc::BayerRG12Packed: return pelno::sdk::BayerRG12packed;
    case pfnc::RGB8: return pelno::sdk::RGB8;
    case pfnc::RGB12: return pelno::sdk::RGB12;
    default: return static_cast<PixelFormat>(0);
  }
}

// Set on a camera thread once a callback running on it has stopped or released
// the camera and so handed the thread over: its loop must then end without
// touching the camera again.
thread_local bool threadHandedOver = false;

// A callback may stop or release the camera on the very thread that has to end:
// that one cannot be joined, so it goes to the deferred joins.
void JoinOrHandOver(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    threadHandedOver = true;
    pelno::utilities::DeferredJoins::Instance().Adopt(std::move(thread));
    return;
  }
  thread.join();
}

#if !defined(PELNO_ARENA_CONVERT_INTO)
struct FactoryImageDeleter {
  void operator()(Arena::IImage* image) const { Arena::ImageFactory::Destroy(image); }
};
using FactoryImage = std::unique_ptr<Arena::IImage, FactoryImageDeleter>;
#endif

}  // namespace

Camera::Camera(std::string const& ip, unsigned long maxBufferedImages)
    : ip(ip),
      system(ArenaLibrarySingleton::EnableArenaLibrary()),
      maxBufferedImages(maxBufferedImages),
      pixelBuffers(std::make_shared<pelno::utilities::BufferPool>(std::min(maxBufferedImages, MOST_PIXEL_BUFFERS) +
                                                                  SPARE_PIXEL_BUFFERS)) {
  // Threads of cameras released inside their own callbacks end quickly; collect them here.
  pelno::utilities::DeferredJoins::Instance().JoinAll();
}

Camera::~Camera() {
  if (streaming) {
    try {
      Stop(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    } catch (...) {
      PELNO_LOG(Severity::WARNING, L"Exception occurred while stopping camera stream in destructor. Suppressing.");
    }
  }
  try {
    stopProcessing = true;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      queueCondition.notify_all();
    }
    Disconnect();
  } catch (...) {
    PELNO_LOG(Severity::WARNING, L"Exception occurred during Camera destruction. Suppressing.");
  }
  // Joined (or handed over) even when the device would not close: a joinable thread left behind ends the process.
  try {
    if (processingThread) JoinOrHandOver(*processingThread);
  } catch (...) {
    PELNO_LOG(Severity::WARNING, L"Exception occurred during Camera destruction. Suppressing.");
  }
  config.reset();
  PELNO_LOG(Severity::INFO, L"Received " + std::to_wstring(receivedImages) + L" camera images in total.");
  PELNO_LOG(Severity::INFO, L"Reported " + std::to_wstring(reportedImages) + L" camera images to the customer.");
}

void Camera::Initialize() {
  // A second processing thread would replace a running one.
  if (processingThread) throw Exception("Camera already initialized", pelno::sdk::SENSOR_ALREADY_INITIALIZED);
  PELNO_LOG(Severity::INFO, L"Using camera SDK version: " + WidenLeniently(Arena::GetVersion().c_str()));
  Connect();
  processingThread = std::make_unique<std::thread>(&Camera::ProcessingLoop, this);
}

void Camera::Connect() {
  if (!system->UpdateDevices(IMAGE_WAIT_MS)) {
    PELNO_LOG(Severity::WARNING, L"Camera::Connect: No devices found during initial scan.");
  }
  for (Arena::DeviceInfo& info : system->GetDevices()) {
    GenICam::gcstring const address = info.IpAddressStr();
    if (std::string(address.c_str(), address.size()) != ip) continue;

    Arena::IDevice* created = nullptr;
    std::string serial;
    std::string failure;
    try {
      created = system->CreateDevice(info);
      GenICam::gcstring const serialText = info.SerialNumber();
      serial.assign(serialText.c_str(), serialText.size());
    } catch (GenICam::GenericException const& e) {
      failure = std::string(": ") + e.GetDescription();
    } catch (std::exception const& e) {
      failure = std::string(": ") + e.what();
    } catch (...) {
      failure = " with unknown error.";
    }
    if (!failure.empty()) {
      // Nobody else holds the half-opened device: close it so the camera is not left open.
      if (created != nullptr) {
        try {
          system->DestroyDevice(created);
        } catch (...) {
        }
      }
      throw Exception("Failed to create device at IP " + ip + failure, pelno::sdk::CONNECTION_FAILED);
    }

    device = created;
    cameraId = serial;
    try {
      PELNO_LOG(Severity::INFO,
                L"Connected to camera with Serial Number: " + GetCameraIdW() + L" at IP: " + WidenLeniently(ip));
      config = std::make_unique<CameraConfig_Arena>(device);
      config->InitialConfiguration();
      config->CheckConfiguration();
    } catch (...) {
      // A camera that could not be configured is not connected: nothing may be started on it.
      CloseAfterFailedConnect();
      PELNO_LOG(Severity::WARNING, L"Camera::Connect: Configuring the camera failed; it was closed again.");
      throw;
    }
    return;
  }
  throw Exception("No cameras found", pelno::sdk::CONNECTION_FAILED);
}

void Camera::CloseAfterFailedConnect() noexcept {
  config.reset();
  cameraId.clear();
  Arena::IDevice* const closing = std::exchange(device, nullptr);
  try {
    system->DestroyDevice(closing);
  } catch (...) {
    // The failure that brought us here is the one the caller needs to see.
  }
}

void Camera::Disconnect() {
  // The acquisition thread must not wait on a device that is going away.
  if (streaming) StopListening();
  Arena::IDevice* const closing = std::exchange(device, nullptr);
  // Released after the device, also when its destruction throws.
  std::unique_ptr<CameraConfig_Arena> const released = std::move(config);
  if (closing != nullptr) system->DestroyDevice(closing);
}

void Camera::SetImageCallback(std::function<void(std::unique_ptr<pelno::sdk::IImage>)> callback) {
  imageCallback = std::move(callback);
}

void Camera::SetErrorCallback(std::function<void(Exception const&)> callback) { errorCallback = std::move(callback); }

void Camera::SetImageOutputFormat(PixelFormat format) { outputFormat = format; }

void Camera::RequireStartable() const {
  if (device == nullptr) throw Exception("Camera not connected", pelno::sdk::UNABLE_TO_START);
  // Without the processing thread every image would only fill the queue.
  if (!processingThread) throw Exception("Camera not initialized", pelno::sdk::UNABLE_TO_START);
}

void Camera::Start(unsigned long const& /*timeoutMs*/) {
  RequireStartable();
  if (config) config->OptimizeBandwidth(outputFormat);
  try {
    device->StartStream(STREAM_BUFFERS);
    StartListening();
    PELNO_LOG(Severity::INFO, L"Camera stream started.");
  } catch (GenICam::GenericException const& e) {
    throw Exception(std::string("Failed to start camera: ") + e.GetDescription(), pelno::sdk::UNABLE_TO_START);
  } catch (std::exception const& e) {
    throw Exception(std::string("Failed to start camera: ") + e.what(), pelno::sdk::UNABLE_TO_START);
  }
}

void Camera::Stop(unsigned long const& /*timeoutMs*/) {
  StopListening();
  if (device == nullptr) return;
  try {
    device->StopStream();
    PELNO_LOG(Severity::INFO, L"Camera stream stopped.");
  } catch (GenICam::GenericException const& e) {
    throw Exception(std::string("Failed to stop camera: ") + e.GetDescription(), pelno::sdk::UNABLE_TO_STOP);
  }
}

CameraConfig_Arena& Camera::RequireConfig(char const* action) const {
  if (!config) {
    throw Exception(std::string("Camera configuration not initialized. Cannot ") + action + ".",
                    pelno::sdk::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED);
  }
  return *config;
}

void Camera::ResetConfiguration() { RequireConfig("reset configuration").ResetConfiguration(); }

void Camera::SetExposureTimeUs(unsigned int exposureUs) {
  CameraConfig_Arena& configuration = RequireConfig("set exposure time");
  if (exposureUs == 0) {
    configuration.SetAutoExposureTime();
  } else {
    configuration.SetFixedExposureTime(exposureUs, EXPOSURE_CENTRE_US);
  }
}

uint32_t Camera::GetExposureTimeUs() const {
  double const exposureUs = RequireConfig("get exposure time").GetExposureTimeUs();
  // Converting a value outside uint32's range is undefined; a camera reporting one gets the nearest bound.
  if (!(exposureUs > 0.0)) return 0;
  if (exposureUs >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(exposureUs);
}

std::string Camera::GetCameraId() const { return cameraId; }

// The serial number is the camera's own text: shown, never a reason to fail.
std::wstring Camera::GetCameraIdW() const { return WidenLeniently(cameraId); }

bool Camera::IsStreaming() const { return streaming; }

bool Camera::HasWriteAccess() { return RequireConfig("check write access").HasWriteAccess(); }

FrameCounts Camera::GetFrameCounts() const {
  FrameCounts counts;
  counts.received = receivedImages.load(std::memory_order_relaxed);
  counts.delivered = reportedImages.load(std::memory_order_relaxed);
  counts.dropped = drops.Totals();
  return counts;
}

void Camera::StartListening() {
  if (streaming) throw Exception("Camera/acquisition is already running", pelno::sdk::UNABLE_TO_START);
  RequireStartable();
  streaming = true;
  stopAcquisition = false;
  ReadStreamCounters(true);
  try {
    acquisitionThread = std::make_unique<std::thread>(&Camera::AcquisitionLoop, this);
  } catch (...) {
    streaming = false;
    throw;
  }
}

void Camera::StopListening() {
  if (!streaming) throw Exception("Camera/acquisition is not running", pelno::sdk::UNABLE_TO_STOP);
  stopAcquisition = true;
  if (acquisitionThread) {
    JoinOrHandOver(*acquisitionThread);
    acquisitionThread.reset();
  }
  // The acquisition thread has ended (or is this one): what the stream dropped last is told now.
  ReadStreamCounters(false);
  drops.ReportHeld();
  streaming = false;
}

void Camera::ReadStreamCounters(bool first) {
  if (device == nullptr) return;
  if (first) streamCounters.assign(std::size(STREAM_COUNTERS), std::nullopt);
  for (std::size_t i = 0; i < streamCounters.size(); ++i) {
    std::optional<int64_t>& last = streamCounters[i];
    if (!first && !last) continue;
    try {
      int64_t const now = Arena::GetNodeValue<int64_t>(device->GetTLStreamNodeMap(), STREAM_COUNTERS[i].feature);
      if (last && now > *last) drops.Count(STREAM_COUNTERS[i].cause, static_cast<uint64_t>(now - *last));
      last = now;
    } catch (...) {
      // A stream without this counter (or gone): its drops of this kind go uncounted.
      last.reset();
    }
  }
}

void Camera::AcquisitionLoop() {
  auto nextCounterRead = std::chrono::steady_clock::now() + STREAM_COUNTER_PERIOD;
  while (!threadHandedOver && !stopAcquisition) {
    auto const now = std::chrono::steady_clock::now();
    if (now >= nextCounterRead) {
      ReadStreamCounters(false);
      nextCounterRead = now + STREAM_COUNTER_PERIOD;
    }
    drops.ReportIfDue(now);
    std::optional<std::string> failure;
    try {
      Arena::IImage* const image = device->GetImage(IMAGE_WAIT_MS);
      if (image == nullptr) continue;
      // The buffer goes back on every path, or the stream runs out of buffers.
      try {
        ProcessArenaImage(image);
      } catch (...) {
        device->RequeueBuffer(image);
        throw;
      }
      device->RequeueBuffer(image);
    } catch (GenICam::TimeoutException const&) {
      PELNO_LOG(Severity::DEBUG, L"Camera acquisition thread: no image received within timeout.");
    } catch (GenICam::GenericException const& e) {
      failure = e.GetDescription();
    } catch (std::exception const& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure) continue;
    if (ReportedLostDevice(*failure)) return;
    ReportError(Exception("Camera acquisition error: " + *failure, pelno::sdk::UNKNOWN_ERROR));
  }
}

bool Camera::ReportedLostDevice(std::string const& text) {
  bool connected = false;
  try {
    connected = device->IsConnected();
  } catch (...) {
  }
  if (connected) return false;
  // A camera that is gone fails every wait at once: one report, and the thread ends
  // instead of spinning on errors. Stop or release the camera to end the rest.
  PELNO_LOG(Severity::ERROR, L"Camera " + WidenLeniently(ip) + L" lost: " + WidenLeniently(text));
  ReportError(Exception("Camera lost: " + text, pelno::sdk::CONNECTION_FAILED));
  return true;
}

void Camera::ReportError(Exception const& error) {
  if (!errorCallback || stopAcquisition) return;
  // Called through a copy: the callback may release this camera, member and all.
  auto const callback = errorCallback;
  callback(error);
}

bool Camera::QueueFull() const { return imageQueue.size() >= maxBufferedImages; }

void Camera::Drop(FrameDropCause cause, std::wstring const& line) {
  PELNO_LOG(Severity::DEBUG, line);
  drops.Count(cause);
  // A first drop is told as it happens, not at the next image wait.
  drops.ReportIfDue(std::chrono::steady_clock::now());
}

void Camera::ProcessArenaImage(Arena::IImage* image) {
  if (!imageCallback) return;
  uint64_t const cameraFrameId = image->GetFrameId();
  if (image->IsIncomplete()) {
    Drop(FrameDropCause::Incomplete, L"Received incomplete image, dropping frame " + std::to_wstring(cameraFrameId));
    return;
  }
  if (!image->HasImageData()) {
    Drop(FrameDropCause::NoImageData,
         L"Received buffer with no image data, dropping frame " + std::to_wstring(cameraFrameId));
    return;
  }
  receivedImages.fetch_add(1, std::memory_order_relaxed);

  pelno::sdk::ImageMetaData metaData{};
  metaData.cameraTimestampUs = image->GetTimestampNs() / 1000;
  metaData.hostTimestampUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
  metaData.frameId = static_cast<uint32_t>(cameraFrameId);
  metaData.width = static_cast<uint32_t>(image->GetWidth());
  metaData.height = static_cast<uint32_t>(image->GetHeight());
  metaData.pixelFormat = outputFormat;
  std::wstring const frameText = std::to_wstring(metaData.frameId);

  // Checked before the conversion as well, so that a frame dropped anyway costs none.
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (QueueFull()) {
      Drop(FrameDropCause::QueueFull, L"Camera image buffer full, dropping frame " + frameText);
      return;
    }
  }

  std::vector<uint8_t> pixels;
  if (!OutputPixels(image, frameText, pixels)) return;
  auto result = std::make_unique<pelno::data::Image>();
  result->SetMetaData(metaData);
  // Released, the image gives its buffer back for a later frame.
  result->ReturnBufferTo(pixelBuffers);
  result->SetPixelData(std::move(pixels));

  std::lock_guard<std::mutex> lock(queueMutex);
  if (QueueFull()) {
    Drop(FrameDropCause::QueueFull, L"Camera image buffer full, dropping frame " + frameText);
    return;
  }
  imageQueue.push_back(std::move(result));
  queueCondition.notify_one();
}

bool Camera::OutputPixels(Arena::IImage* image, std::wstring const& frameText, std::vector<uint8_t>& pixels) {
  uint64_t const cameraFormat = image->GetPixelFormat();
  bool const rgb = outputFormat == pelno::sdk::RGB12 || outputFormat == pelno::sdk::RGB8;
  bool const fits = rgb ? outputFormat == pelno::sdk::RGB8 || HasTwelveBitSamples(cameraFormat)
                        : FromPfnc(cameraFormat) == outputFormat;
  if (!fits) {
    Drop(FrameDropCause::WrongFormat,
         L"Unexpected output pixel format (" + std::to_wstring(cameraFormat) + L"), dropping frame " + frameText);
    return false;
  }
  uint64_t const target = outputFormat == pelno::sdk::RGB12 ? pfnc::RGB12 : pfnc::RGB8;
  if (!rgb) {
    // With its old bytes: every one of them is overwritten.
    pixels = pixelBuffers->TakeAsGiven();
    // Room for two bytes a pixel, so that a client can unpack the mosaic where it is.
    if (outputFormat == pelno::sdk::BayerRG12packed) pixels.reserve(image->GetWidth() * image->GetHeight() * 2);
    uint8_t const* const data = image->GetData();
    pixels.assign(data, data + image->GetSizeFilled());
    return true;
  }
  try {
#if defined(PELNO_ARENA_CONVERT_INTO)
    // Three samples a pixel, of two bytes each for RGB12. A buffer given back
    // already has the frame's size: nothing is zeroed once warm.
    pixels = pixelBuffers->TakeSized(image->GetWidth() * image->GetHeight() * (target == pfnc::RGB12 ? 6 : 3));
    std::size_t const written = Arena::ImageFactory::ConvertInto(image, target, Arena::DirectionalInterpolation,
                                                                 pixels.data(), pixels.size());
    if (written == 0) throw std::runtime_error("Image conversion returned no image");
    pixels.resize(written);
#else
    FactoryImage const converted(Arena::ImageFactory::Convert(image, target, Arena::DirectionalInterpolation));
    if (!converted) throw std::runtime_error("Image conversion returned no image");
    pixels = pixelBuffers->TakeAsGiven();
    pixels.assign(converted->GetData(), converted->GetData() + converted->GetSizeFilled());
#endif
  } catch (...) {
    drops.Count(FrameDropCause::ConversionFailed);
    pixelBuffers->Give(std::move(pixels));
    throw;
  }
  return true;
}

void Camera::ProcessingLoop() {
  while (!threadHandedOver && !stopProcessing) {
    std::unique_ptr<pelno::data::Image> image;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      queueCondition.wait(lock, [this] { return stopProcessing || !imageQueue.empty(); });
      // Images still queued at destruction stay undelivered.
      if (stopProcessing) return;
      image = std::move(imageQueue.front());
      imageQueue.pop_front();
    }
    if (!imageCallback) continue;
    // Counted and copied before the call: the callback may release this camera, members and all.
    auto const callback = imageCallback;
    reportedImages.fetch_add(1, std::memory_order_relaxed);
    callback(std::move(image));
  }
}

}  // namespace pelno::camera
