#pragma once

#include <arv.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ArenaApi.h"
#include "aravisImage.h"
#include "aravisNodeMap.h"
#include "emulatedFeatures.h"
#include "gobjectRef.h"

namespace ArenaAravis {

// One GigE Vision camera opened through aravis, with its stream.
//
// aravis objects are not thread-safe, except a stream's buffer queues: every use of
// the device and its GenICam tree holds deviceMutex, the stream's set-up and
// teardown hold streamMutex too (always taken first), and an image wait pops from
// the stream's queue without either, so that features can be written while a
// thread waits for images.
//
// The stream node map counts the frames the stream dropped itself since it started,
// as read-only integers: "StreamDroppedFrameCount" (skipped by the newest-only
// mode while complete), "StreamIncompleteFrameCount" (skipped by it incomplete),
// "StreamLostFrameCount" (no free buffer: aravis's underruns) and
// "StreamMissedFrameCount" (never arrived: aravis's missing frames).
//
// Once aravis reports the control channel lost (the camera stopped answering its
// heartbeat), every camera access fails at once and image waits end with a
// GenericException instead of a timeout.
class AravisDevice final : public Arena::IDevice {
 public:
  // Opens the camera at that IPv4 address, with aravis's range and access checks on.
  explicit AravisDevice(std::string address);
  ~AravisDevice() override;
  AravisDevice(AravisDevice const&) = delete;
  AravisDevice& operator=(AravisDevice const&) = delete;

  void StartStream(std::size_t numBuffers) override;
  void StopStream() override;
  Arena::IImage* GetImage(uint64_t timeout) override;
  void RequeueBuffer(Arena::IBuffer* pBuffer) override;
  GenApi::INodeMap* GetNodeMap() override { return &cameraMap; }
  GenApi::INodeMap* GetTLDeviceNodeMap() override { return &transportLayerMap; }
  GenApi::INodeMap* GetTLStreamNodeMap() override { return &streamMap; }
  bool IsConnected() override { return !lost; }

  std::string const& Address() const { return address; }
  FeatureValue Read(AravisNodeMap::Kind map, std::string const& name, FeatureType type);
  void Write(AravisNodeMap::Kind map, std::string const& name, FeatureValue const& value);
  void Execute(AravisNodeMap::Kind map, std::string const& name);
  // Whether that feature is an enumeration; none when there is no such feature.
  std::optional<bool> IsEnumeration(AravisNodeMap::Kind map, std::string const& name);
  // The entries an enumeration can take now.
  std::vector<std::string> AvailableEntries(AravisNodeMap::Kind map, std::string const& name);

 private:
  static void OnControlLost(ArvDevice* device, gpointer self);
  // Call with deviceMutex held.
  void RequireConnected() const;
  FeatureValue ReadCamera(std::string const& name, FeatureType type);
  void WriteCamera(std::string const& name, FeatureValue const& value);
  EmulatedFeatures& Emulated(AravisNodeMap::Kind map);
  // Call with streamMutex held.
  void ApplyPacketResend();
  // Call with streamMutex held: the stream's drop counters up to now.
  void UpdateStreamStatistics();
  // Call with both mutexes held: ends acquisition on the camera (unless it is lost)
  // and the stream here; what went wrong on the camera, or "".
  std::string EndStream();

  std::string const address;
  std::atomic<bool> lost{false};

  std::mutex deviceMutex;
  GObjectRef<ArvDevice> device;
  gulong controlLostHandler = 0;

  std::mutex streamMutex;
  GObjectRef<ArvStream> stream;
  // Counts stream starts and stops: an image belongs to the stream it came from.
  uint64_t streamGeneration = 0;
  std::map<Arena::IBuffer*, std::unique_ptr<AravisImage>> outstanding;
  // Frames the newest-only mode skipped in this stream, complete and not; counted by image waits.
  std::atomic<uint64_t> skippedComplete{0};
  std::atomic<uint64_t> skippedIncomplete{0};
  EmulatedFeatures streamFeatures;
  EmulatedFeatures transportLayerFeatures;

  AravisNodeMap cameraMap{*this, AravisNodeMap::Kind::Camera};
  AravisNodeMap streamMap{*this, AravisNodeMap::Kind::Stream};
  AravisNodeMap transportLayerMap{*this, AravisNodeMap::Kind::TransportLayerDevice};
};

}  // namespace ArenaAravis
