/*
 * Declares the simulated camera platform. A process-wide Simulator holds the network of shared
 * CameraState objects and the single open SimSystem. That system hands out SimDevice wrappers, and
 * each forwards every call to its shared CameraState. A CameraState keeps three feature maps, one
 * per NodeMap kind, and a queue of frames and signals for its stream, all behind one mutex. The
 * device API and the control side (WithFeature, Locked, Push, PushSignal) take that same mutex, so
 * both see one state.
 */
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "ArenaApi.h"
#include "ArenaSimControl.h"
#include "featureNodes.h"
#include "memoryImage.h"
#include "pixelFormats.h"

namespace ArenaSim::detail {

// Builds any GenICam exception type from a description, passing "ArenaSim" and 0 as the remaining
// constructor arguments; each Throw* wrapper below fixes one type so a call site names the failure
// in one word.
template <typename Exception>
[[noreturn]] void Throw(std::string const& description) {
  throw Exception(description.c_str(), "ArenaSim", 0);
}
[[noreturn]] inline void ThrowGeneric(std::string const& d) { Throw<GenICam::GenericException>(d); }
[[noreturn]] inline void ThrowTimeout(std::string const& d) { Throw<GenICam::TimeoutException>(d); }
[[noreturn]] inline void ThrowAccess(std::string const& d) { Throw<GenICam::AccessException>(d); }
[[noreturn]] inline void ThrowInvalidArgument(std::string const& d) { Throw<GenICam::InvalidArgumentException>(d); }
[[noreturn]] inline void ThrowOutOfRange(std::string const& d) { Throw<GenICam::OutOfRangeException>(d); }
[[noreturn]] inline void ThrowLogicalError(std::string const& d) { Throw<GenICam::LogicalErrorException>(d); }

// The pixel layouts, shared with the other platform's image factory.
using ArenaPixels::FindFormat;
using ArenaPixels::FormatInfo;

// Frames and the image factory's images hold their pixels in memory.
using SimImage = ArenaPixels::MemoryImage;

// Read and Write take one of these, as expected or given, to match against the feature's own type.
enum class FeatureType { Float, Boolean, Integer, Enumeration, String, Command };

// One feature's definition and live state, made by the factories below and stored per node map by
// Define.
struct Feature {
  FeatureType type = FeatureType::Command;
  Value value;
  AccessMode access = AccessMode::ReadWrite;
  // min, max and policy come from FloatFeature, the only factory that takes a range; policy picks
  // what an out-of-range write does.
  double min = 0.0;
  double max = 0.0;
  OutOfRange policy = OutOfRange::Throw;
  std::function<double(double)> adjust;
  // The names an Enumeration feature allows, as passed to EnumerationFeature.
  std::vector<std::string> entries;
  // When non-empty, the text a failing write or read of this feature reports.
  std::string writeFailure;
  std::string readFailure;
};

// Only FloatFeature takes a range and policy; only IntegerFeature and StringFeature take an access
// mode, which defaults to ReadWrite.
Feature FloatFeature(double value, double min, double max, OutOfRange policy = OutOfRange::Throw);
Feature BooleanFeature(bool value);
Feature IntegerFeature(int64_t value, AccessMode access = AccessMode::ReadWrite);
Feature EnumerationFeature(std::vector<std::string> entries, std::string value);
Feature StringFeature(std::string value, AccessMode access = AccessMode::ReadWrite);
Feature CommandFeature();

class CameraState;

// The GenApi node map a device hands out for one NodeMap kind; lookups go to its FeatureNodes,
// while owner and kind tie it back to the camera's features.
class SimNodeMap final : public GenApi::INodeMap {
 public:
  SimNodeMap(CameraState& owner, NodeMap kind);
  ~SimNodeMap() override = default;
  GenICam::gcstring GetDeviceName() override;
  GenApi::INode* GetNode(GenICam::gcstring const& Name) const override { return nodes.Get(Name); }

  CameraState& owner;
  NodeMap const kind;

 private:
  ArenaPlatform::FeatureNodes nodes;
};

// One camera on the simulated network, with its features and its stream.
class CameraState {
 public:
  CameraState(std::string ip, std::string serial);
  ~CameraState();
  CameraState(CameraState const&) = delete;
  CameraState& operator=(CameraState const&) = delete;

  // Fixed for the camera's life; UpdateDevices copies both into each snapshot, and
  // AddCamerasFromEnvironment skips a second camera with a serial already present.
  std::string const ip;
  std::string const serial;

  // Access through the camera's own API (node maps of an open device).
  Value Read(NodeMap map, std::string const& name, FeatureType expected);
  void Write(NodeMap map, std::string const& name, Value const& value, FeatureType given);
  void Execute(NodeMap map, std::string const& name);
  // Returns one of the three nodeMaps; SimDevice's three node map getters each pass their own
  // kind.
  SimNodeMap* AccessNodeMap(NodeMap map);
  // The type of a feature of the open device, or none when there is no such feature.
  std::optional<FeatureType> TypeOf(NodeMap map, std::string const& name);
  std::vector<std::string> EntriesOf(NodeMap map, std::string const& name);

  // Device life.
  void Open();
  // SimSystem calls Open when it creates a device for this camera, and Close when it destroys that
  // device or all devices.
  void Close();
  // DeviceInfo::SerialNumber calls this before returning the serial, so the camera can make that
  // read fail.
  void ThrowIfSerialReadFails();
  void StartStream(std::size_t buffers);
  void StopStream();
  Arena::IImage* GetImage(uint64_t timeoutMs);
  void Requeue(Arena::IBuffer* buffer);

  void Disconnect();
  bool Connected() const;

  // Control side.
  void Define(NodeMap map, std::string const& name, Feature feature);
  // Runs function on the control-side feature while mutex is held; the reference it receives must
  // not be kept after function returns, since the lock is released then.
  template <typename Function>
  auto WithFeature(NodeMap map, std::string const& name, Function function) {
    std::lock_guard<std::mutex> lock(mutex);
    return function(FindForControl(map, name));
  }
  // Runs function under mutex, which is how the control side reads or sets the guarded fields
  // below; the const overload serves const callers.
  template <typename Function>
  auto Locked(Function function) const {
    std::lock_guard<std::mutex> lock(mutex);
    return function();
  }
  template <typename Function>
  auto Locked(Function function) {
    std::lock_guard<std::mutex> lock(mutex);
    return function();
  }
  void RemoveFeature(NodeMap map, std::string const& name);
  void Push(Frame frame);
  // PushSignal queues one of these in place of a frame, with a description.
  enum class Signal { Timeout, Failure, Null };
  void PushSignal(Signal signal, std::string description);
  uint64_t Emit();
  void StartGenerator(double framesPerSecond);
  void StopGenerator();
  bool WaitFor(std::chrono::milliseconds timeout, std::function<bool()> const& condition) const;

  // Guarded by mutex; the control API reads and sets them through Locked().
  bool denyWrite = false;
  // One failure text per NodeMap kind, indexed like features and nodeMaps.
  std::array<std::string, 3> nodeMapFailure;
  std::string createFailure;
  std::string serialFailure;
  std::string streamStartFailure;
  std::string streamStopFailure;
  std::vector<WriteRecord> writes;
  bool open = false;
  bool streaming = false;
  std::size_t bufferCount = 0;
  uint64_t streamStarts = 0;
  uint64_t imageRequests = 0;
  // Neither takes the lock; read them through Locked to get a consistent count.
  std::size_t pending() const { return queue.size(); }
  std::size_t outstandingCount() const { return outstanding.size(); }

 private:
  // One stream queue item: a frame, or a signal kind with its description.
  struct Entry {
    enum Kind { FRAME, TIMEOUT, FAILURE, EMPTY } kind;
    Frame frame;
    std::string description;
  };

  // Separate lookups for the control API and for the device API of an open camera.
  Feature& FindForControl(NodeMap map, std::string const& name);
  Feature& FindForDevice(NodeMap map, std::string const& name);
  void ThrowIfUnusable() const;
  // Emit's body, for callers that already hold mutex.
  uint64_t EmitLocked();
  void ResetStreamFeatures();
  void GeneratorLoop(std::chrono::nanoseconds period);

  // Mutable so the const Locked overload and WaitFor can lock and wait.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Indexed by NodeMap kind, like nodeMaps and nodeMapFailure.
  std::array<std::map<std::string, Feature>, 3> features;
  std::array<SimNodeMap, 3> nodeMaps;
  // Starts true, so a new camera is on the network until Disconnect.
  bool connected = true;
  std::deque<Entry> queue;
  // Images handed out by GetImage, keyed by buffer pointer so Requeue can find and free the one it
  // is given; outstandingCount reports the size.
  std::map<Arena::IBuffer*, std::unique_ptr<SimImage>> outstanding;
  // Starts at 1, so no frame is numbered 0.
  uint64_t nextFrameId = 1;
  // The thread StartGenerator starts; stopGenerator is set to ask it to end.
  std::thread generator;
  bool stopGenerator = false;
};

// The shared_ptr keeps the camera alive as long as this device exists, even after the camera
// leaves the network.
class SimDevice final : public Arena::IDevice {
 public:
  explicit SimDevice(std::shared_ptr<CameraState> camera) : camera(std::move(camera)) {}
  ~SimDevice() override = default;

  void StartStream(std::size_t numBuffers) override { camera->StartStream(numBuffers); }
  void StopStream() override { camera->StopStream(); }
  Arena::IImage* GetImage(uint64_t timeout) override { return camera->GetImage(timeout); }
  void RequeueBuffer(Arena::IBuffer* pBuffer) override { camera->Requeue(pBuffer); }
  GenApi::INodeMap* GetNodeMap() override { return camera->AccessNodeMap(NodeMap::Camera); }
  GenApi::INodeMap* GetTLDeviceNodeMap() override { return camera->AccessNodeMap(NodeMap::TransportLayerDevice); }
  GenApi::INodeMap* GetTLStreamNodeMap() override { return camera->AccessNodeMap(NodeMap::Stream); }
  bool IsConnected() override { return camera->Connected(); }

  std::shared_ptr<CameraState> const camera;
};

// devices is the snapshot from the last UpdateDevices; created owns every SimDevice handed out,
// keyed by the raw pointer given to the caller.
class SimSystem final : public Arena::ISystem {
 public:
  SimSystem() = default;
  ~SimSystem() override = default;

  bool UpdateDevices(uint64_t timeout) override;
  std::vector<Arena::DeviceInfo> GetDevices() override;
  Arena::IDevice* CreateDevice(Arena::DeviceInfo deviceInfo) override;
  void DestroyDevice(Arena::IDevice* pDevice) override;
  void DestroyAllDevices();

 private:
  std::mutex mutex;
  std::vector<Arena::DeviceInfo> devices;
  std::map<Arena::IDevice*, std::unique_ptr<SimDevice>> created;
};

// Process-wide state of the simulated platform.
class Simulator {
 public:
  // A function-local static, built on first use and destroyed at program exit.
  static Simulator& Instance();

  std::mutex mutex;
  std::vector<std::shared_ptr<CameraState>> network;
  std::unique_ptr<SimSystem> system;
  // When non-empty, OpenSystem throws this text instead of opening.
  std::string openFailure;
  std::array<FactoryFailure, 2> factoryFailure{FactoryFailure::None, FactoryFailure::None};
  std::array<std::string, 2> factoryFailureText;
  std::vector<FactoryCreateCall> createCalls;
  std::map<Arena::IImage*, std::unique_ptr<SimImage>> factoryImages;
  // Defaults to -1; atomic so it can be read and set without taking mutex.
  std::atomic<int64_t> imageWaitLimitMs{-1};

  ~Simulator();

 private:
  // Private, so Instance is the only way to reach the simulator.
  Simulator() = default;
};

}  // namespace ArenaSim::detail

namespace Arena {

// Snapshot of one camera taken by UpdateDevices.
struct DeviceInfoData {
  // Weak, so a snapshot does not keep a removed camera alive; CreateDevice and SerialNumber lock
  // it and treat an expired pointer as gone.
  std::weak_ptr<ArenaSim::detail::CameraState> camera;
  std::string ip;
  std::string serial;
};

}  // namespace Arena
