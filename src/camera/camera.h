#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ArenaApi.h>

#include "camera/cameraConfiguration.h"
#include "camera/frameDrops.h"
#include "dataTypes/image.h"
#include "pelno/sdk/camera.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"

namespace pelno::utilities {
class BufferPool;
}

namespace pelno::camera {

// What became of a camera's frames since the camera object was made.
struct FrameCounts {
  uint64_t received = 0;   // complete frames taken in while an image callback was set
  uint64_t delivered = 0;  // images handed to the image callback
  FrameDropCounts dropped{};

  uint64_t Dropped() const {
    uint64_t total = 0;
    for (uint64_t const frames : dropped) total += frames;
    return total;
  }
};

// One GigE Vision camera, found by its IPv4 address text. An acquisition thread
// turns camera buffers into images and queues them; a processing thread hands
// them to the image callback. The API is driven from one thread at a time, and
// the callbacks and output format are set before Start. A callback may stop or
// release its own camera. Exported for the camera node, which drives the concrete
// class.
class PELNO_SDK_API Camera : public pelno::sdk::ICamera {
 public:
  Camera(std::string const& ip, unsigned long maxBufferedImages);
  ~Camera() override;
  Camera(Camera const&) = delete;
  Camera& operator=(Camera const&) = delete;

  // Connects and starts the processing thread; once per object, again only after a failure.
  void Initialize();
  // A failure leaves no device open and no configuration.
  void Connect();
  void Disconnect();

  void SetImageCallback(std::function<void(std::unique_ptr<pelno::sdk::IImage>)> callback);
  void SetErrorCallback(std::function<void(pelno::sdk::Exception const&)> callback);
  void SetImageOutputFormat(pelno::sdk::PixelFormat format);

  void Start(unsigned long const& timeoutMs) override;
  void Stop(unsigned long const& timeoutMs) override;
  void ResetConfiguration() override;
  void SetExposureTimeUs(unsigned int exposureUs) override;
  uint32_t GetExposureTimeUs() const override;
  std::string GetCameraId() const override;
  std::wstring GetCameraIdW() const override;
  bool IsStreaming() const override;
  bool HasWriteAccess() override;
  // Counters only: safe on any thread, never waits on the camera.
  FrameCounts GetFrameCounts() const;

  void StartListening();
  void StopListening();
  void AcquisitionLoop();
  void ProcessArenaImage(Arena::IImage* image);
  void ProcessingLoop();

 private:
  // To the error callback, unless stopping; through a copy, as the callback may release this camera.
  void ReportError(pelno::sdk::Exception const& error);
  // After a failed wait: true, with the loss reported as code 0, when the device is gone.
  bool ReportedLostDevice(std::string const& text);
  void CloseAfterFailedConnect() noexcept;
  // Code 5 unless a device is open and the processing thread runs.
  void RequireStartable() const;
  CameraConfig_Arena& RequireConfig(char const* action) const;
  // Call with queueMutex held.
  bool QueueFull() const;
  // Counts a frame dropped on the acquisition thread; its own line is DEBUG, the
  // report at once or, within FrameDrops' interval, later.
  void Drop(FrameDropCause cause, std::wstring const& line);
  // The frame's pixels in the output format, in a buffer of the pool; false when
  // the output cannot be made from the frame (dropped).
  bool OutputPixels(Arena::IImage* image, std::wstring const& frameText, std::vector<uint8_t>& pixels);
  // Frames the stream itself dropped since the last look (first: since it started).
  void ReadStreamCounters(bool first);

  std::string ip;
  std::unique_ptr<CameraConfig_Arena> config;
  std::function<void(std::unique_ptr<pelno::sdk::IImage>)> imageCallback;
  std::function<void(pelno::sdk::Exception const&)> errorCallback;
  Arena::ISystem* system;
  Arena::IDevice* device = nullptr;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stopAcquisition{false};
  std::string cameraId;
  std::unique_ptr<std::thread> acquisitionThread;
  std::atomic<uint64_t> receivedImages{0};
  std::atomic<uint64_t> reportedImages{0};
  std::deque<std::unique_ptr<pelno::data::Image>> imageQueue;
  std::mutex queueMutex;
  std::condition_variable queueCondition;
  std::unique_ptr<std::thread> processingThread;
  std::atomic<bool> stopProcessing{false};
  unsigned long maxBufferedImages;
  pelno::sdk::PixelFormat outputFormat = pelno::sdk::BayerRG12;
  // Pixel buffers of released images, for the next frames.
  std::shared_ptr<pelno::utilities::BufferPool> pixelBuffers;
  FrameDrops drops;
  // The stream's own drop counters at the last look; empty where the stream has none.
  std::vector<std::optional<int64_t>> streamCounters;
};

}  // namespace pelno::camera
