/*
 * Keeps the whole state of one simulated camera: its features in three node maps, the open,
 * connected and streaming flags, the queue of stream entries, the images handed out, and the log
 * of writes. One mutex guards all of it, and the condition variable `changed` is notified on every
 * change that a waiter depends on: queued entries, returned buffers, stream start or stop, and
 * disconnection. Device-side calls (Read, Write, Execute, StartStream, GetImage, Requeue) report
 * errors through the Throw helpers, while the control calls used by tests throw standard
 * exceptions. The camera must be opened before features are used and the stream started before
 * GetImage, and each image handed out stays owned here until it is requeued.
 */
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "simulator.h"

namespace ArenaSim::detail {

Feature FloatFeature(double value, double min, double max, OutOfRange policy) {
  Feature f;
  f.type = FeatureType::Float;
  f.value = value;
  f.min = min;
  f.max = max;
  f.policy = policy;
  return f;
}

Feature BooleanFeature(bool value) {
  Feature f;
  f.type = FeatureType::Boolean;
  f.value = value;
  return f;
}

Feature IntegerFeature(int64_t value, AccessMode access) {
  Feature f;
  f.type = FeatureType::Integer;
  f.value = value;
  f.access = access;
  return f;
}

Feature EnumerationFeature(std::vector<std::string> entries, std::string value) {
  Feature f;
  f.type = FeatureType::Enumeration;
  f.entries = std::move(entries);
  f.value = std::move(value);
  return f;
}

Feature StringFeature(std::string value, AccessMode access) {
  Feature f;
  f.type = FeatureType::String;
  f.value = std::move(value);
  f.access = access;
  return f;
}

Feature CommandFeature() { return Feature{}; }

namespace {

// Indexes the per-map arrays (features, nodeMaps, nodeMapFailure) in the enum's declared order:
// Camera 0, Stream 1, TransportLayerDevice 2.
std::size_t Index(NodeMap map) { return static_cast<std::size_t>(map); }

// A camera wired and set up the way the SDK expects it.
std::map<std::string, Feature> CameraFeatures(std::string const& serial) {
  // Only ExposureTime gets the Clamp policy, so a too-short exposure request is raised to 25.952
  // instead of rejected. The serial becomes the read-only DeviceSerialNumber, and PixelFormat,
  // Width and Height give the BayerRG12, 16 x 12 stream.
  std::vector<std::string> const autoModes{"Off", "Once", "Continuous"};
  double const longest = 10000000.0;
  return {
      {"PixelFormat",
       EnumerationFeature({"Mono8", "BayerRG8", "BayerRG12", "BayerRG12Packed", "BayerRG12p", "RGB8", "RGB12"},
                          "BayerRG12")},
      {"Width", IntegerFeature(16)},
      {"Height", IntegerFeature(12)},
      {"TriggerOverlap", EnumerationFeature({"Off", "ReadOut", "PreviousFrame"}, "PreviousFrame")},
      {"AcquisitionMode", EnumerationFeature({"Continuous", "SingleFrame", "MultiFrame"}, "Continuous")},
      {"AcquisitionFrameRateEnable", BooleanFeature(true)},
      {"AcquisitionFrameRate", FloatFeature(21.0, 1.0, 30.0)},
      {"AcquisitionFrameRateLinkLimitEnable", BooleanFeature(false)},
      {"TriggerDelay", FloatFeature(0.0, 0.0, longest)},
      {"ExposureAuto", EnumerationFeature(autoModes, "Continuous")},
      {"ExposureAutoLimitAuto", EnumerationFeature({"Off", "Continuous"}, "Off")},
      {"ExposureAutoLowerLimit", FloatFeature(25.952, 0.0, longest)},
      {"ExposureAutoUpperLimit", FloatFeature(46000.0, 0.0, longest)},
      {"ExposureTime", FloatFeature(10000.0, 25.952, longest, OutOfRange::Clamp)},
      {"TriggerMode", EnumerationFeature({"Off", "On"}, "On")},
      {"TriggerSource", EnumerationFeature({"Software", "Line0", "Line1", "Line2", "Line3"}, "Line2")},
      {"GainAuto", EnumerationFeature(autoModes, "Off")},
      {"Gain", FloatFeature(4.0, 0.0, 48.0)},
      {"BalanceWhiteEnable", BooleanFeature(true)},
      {"BalanceWhiteAuto", EnumerationFeature(autoModes, "Continuous")},
      {"TimestampLatch", CommandFeature()},
      {"TimestampLatchValue", IntegerFeature(0, AccessMode::ReadOnly)},
      {"DeviceSerialNumber", StringFeature(serial, AccessMode::ReadOnly)},
      {"DeviceModelName", StringFeature("Simulated GigE camera", AccessMode::ReadOnly)},
  };
}

std::map<std::string, Feature> StreamFeatures() {
  return {
      {"StreamBufferHandlingMode",
       EnumerationFeature({"OldestFirst", "OldestFirstOverwrite", "NewestOnly"}, "OldestFirst")},
      {"StreamAutoNegotiatePacketSize", BooleanFeature(false)},
      {"StreamPacketResendEnable", BooleanFeature(false)},
  };
}

std::map<std::string, Feature> TransportLayerDeviceFeatures() {
  return {{"CcpSwitchoverKey", IntegerFeature(0, AccessMode::WriteOnly)}};
}

// Builds the "is not ..." part of type-mismatch messages; every type not listed, which is the
// command, falls to the default.
char const* TypeName(FeatureType type) {
  switch (type) {
    case FeatureType::Float: return "a float";
    case FeatureType::Boolean: return "a boolean";
    case FeatureType::Integer: return "an integer";
    case FeatureType::Enumeration: return "an enumeration";
    case FeatureType::String: return "a string";
    default: return "a command";
  }
}

// Enumeration and string count as one text kind, so a text read succeeds on either. Asking String
// of an Enumeration gives true; asking Float of an Integer gives false.
bool TypeMatches(FeatureType actual, FeatureType asked) {
  bool const text = asked == FeatureType::Enumeration || asked == FeatureType::String;
  return actual == asked || (text && (actual == FeatureType::Enumeration || actual == FeatureType::String));
}

}  // namespace

// The features use this->serial because the parameter has already been moved into the member. Each
// node map keeps a reference back to this object.
CameraState::CameraState(std::string ip, std::string serial)
    : ip(std::move(ip)),
      serial(std::move(serial)),
      features{CameraFeatures(this->serial), StreamFeatures(), TransportLayerDeviceFeatures()},
      nodeMaps{SimNodeMap{*this, NodeMap::Camera}, SimNodeMap{*this, NodeMap::Stream},
               SimNodeMap{*this, NodeMap::TransportLayerDevice}} {}

// The generator thread captures this, so it is joined before any member is destroyed.
CameraState::~CameraState() { StopGenerator(); }

// The two callbacks let the node set ask the owner, under its lock, whether a name exists and is
// an enumeration (nullopt when absent) and what its entries are, so both throw once the device is
// closed or disconnected.
SimNodeMap::SimNodeMap(CameraState& owner, NodeMap kind)
    : owner(owner),
      kind(kind),
      nodes([&owner, kind](std::string const& name) -> std::optional<bool> {
              std::optional<FeatureType> const type = owner.TypeOf(kind, name);
              if (!type) return std::nullopt;
              return *type == FeatureType::Enumeration;
            },
            [&owner, kind](std::string const& name) { return owner.EntriesOf(kind, name); }) {}

GenICam::gcstring SimNodeMap::GetDeviceName() { return owner.serial.c_str(); }

// Absence yields nullopt rather than a throw, which is what lets a node lookup report a missing
// name as null.
std::optional<FeatureType> CameraState::TypeOf(NodeMap map, std::string const& name) {
  std::lock_guard<std::mutex> lock(mutex);
  ThrowIfUnusable();
  auto const& nodes = features[Index(map)];
  auto const found = nodes.find(name);
  if (found == nodes.end()) return std::nullopt;
  return found->second.type;
}

std::vector<std::string> CameraState::EntriesOf(NodeMap map, std::string const& name) {
  std::lock_guard<std::mutex> lock(mutex);
  ThrowIfUnusable();
  Feature const& feature = FindForDevice(map, name);
  if (!feature.readFailure.empty()) ThrowGeneric(feature.readFailure);
  return feature.entries;
}

// Disconnection is checked first, so a removed camera reports that it is not connected even when
// it is also closed.
void CameraState::ThrowIfUnusable() const {
  if (!connected) ThrowGeneric("Device " + serial + " is not connected");
  if (!open) ThrowAccess("Device " + serial + " is not open");
}

// Errors here go through the device-side helper, as code under test would see them; FindForControl
// below throws std::invalid_argument for a test naming an unknown feature.
Feature& CameraState::FindForDevice(NodeMap map, std::string const& name) {
  auto& nodes = features[Index(map)];
  auto const found = nodes.find(name);
  if (found == nodes.end()) ThrowInvalidArgument("Node '" + name + "' does not exist");
  return found->second;
}

Feature& CameraState::FindForControl(NodeMap map, std::string const& name) {
  auto& nodes = features[Index(map)];
  auto const found = nodes.find(name);
  if (found == nodes.end()) throw std::invalid_argument("simulated camera has no feature " + name);
  return found->second;
}

// The checks run in a fixed order: usable device, existing feature, injected read failure,
// readable access (commands never are), then matching type. An injected failure therefore wins
// over an access error.
Value CameraState::Read(NodeMap map, std::string const& name, FeatureType expected) {
  std::lock_guard<std::mutex> lock(mutex);
  ThrowIfUnusable();
  Feature const& feature = FindForDevice(map, name);
  if (!feature.readFailure.empty()) ThrowGeneric(feature.readFailure);
  if (feature.access == AccessMode::WriteOnly || feature.type == FeatureType::Command) {
    ThrowAccess("Node '" + name + "' is not readable");
  }
  if (!TypeMatches(feature.type, expected)) {
    ThrowLogicalError("Node '" + name + "' is not " + TypeName(expected));
  }
  return feature.value;
}

void CameraState::Write(NodeMap map, std::string const& name, Value const& value, FeatureType given) {
  std::lock_guard<std::mutex> lock(mutex);
  // The record is logged as rejected before any check, so every attempt, even one that throws,
  // appears in Writes(); only reaching the end marks it accepted.
  writes.push_back({map, name, value, false});
  std::size_t const record = writes.size() - 1;
  ThrowIfUnusable();
  Feature& feature = FindForDevice(map, name);
  // Denied write access spares the Stream map, whose settings stay writable while another
  // application holds the camera.
  if (denyWrite && map != NodeMap::Stream) ThrowAccess("Node '" + name + "' is not writable: no write access");
  if (!feature.writeFailure.empty()) ThrowGeneric(feature.writeFailure);
  if (feature.access == AccessMode::ReadOnly) ThrowAccess("Node '" + name + "' is not writable");
  if (!TypeMatches(feature.type, given) || feature.type == FeatureType::Command) {
    ThrowLogicalError("Node '" + name + "' is not " + TypeName(given));
  }
  Value stored = value;
  // Float example: ExposureTime has min 25.952 with Clamp, so a write of 10.0 is stored as 25.952,
  // then passed through adjust when one is set. With Throw, 50.0 written to Gain [0, 48] throws
  // and leaves the value unchanged.
  if (feature.type == FeatureType::Float) {
    double v = std::get<double>(value);
    if (v < feature.min || v > feature.max) {
      if (feature.policy == OutOfRange::Throw) {
        ThrowOutOfRange("Value " + std::to_string(v) + " of '" + name + "' is outside [" + std::to_string(feature.min) +
                        ", " + std::to_string(feature.max) + "]");
      }
      v = std::clamp(v, feature.min, feature.max);
    }
    stored = feature.adjust ? feature.adjust(v) : v;
  } else if (feature.type == FeatureType::Enumeration) {
    auto const& entry = std::get<std::string>(value);
    if (std::find(feature.entries.begin(), feature.entries.end(), entry) == feature.entries.end()) {
      ThrowInvalidArgument("'" + entry + "' is not an entry of '" + name + "'");
    }
  }
  feature.value = std::move(stored);
  writes[record].accepted = true;
}

// Logged with an empty value and checked like a write, except that only commands can be executed
// and no value changes.
void CameraState::Execute(NodeMap map, std::string const& name) {
  std::lock_guard<std::mutex> lock(mutex);
  writes.push_back({map, name, std::monostate{}, false});
  std::size_t const record = writes.size() - 1;
  ThrowIfUnusable();
  Feature& feature = FindForDevice(map, name);
  if (denyWrite && map != NodeMap::Stream) ThrowAccess("Node '" + name + "' is not executable: no write access");
  if (!feature.writeFailure.empty()) ThrowGeneric(feature.writeFailure);
  if (feature.type != FeatureType::Command) ThrowLogicalError("Node '" + name + "' is not a command");
  writes[record].accepted = true;
}

// Neither open nor connected is checked here, only an injected failure; the pointer stays valid as
// long as this camera.
SimNodeMap* CameraState::AccessNodeMap(NodeMap map) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!nodeMapFailure[Index(map)].empty()) ThrowGeneric(nodeMapFailure[Index(map)]);
  return &nodeMaps[Index(map)];
}

// Each open puts the Stream map back to its defaults, so stream settings do not survive a close,
// while camera features keep their values.
void CameraState::Open() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!connected) ThrowGeneric("Device " + serial + " is not reachable");
  if (!createFailure.empty()) ThrowGeneric(createFailure);
  if (open) ThrowAccess("Device " + serial + " is already open");
  open = true;
  streaming = false;
  features[Index(NodeMap::Stream)] = StreamFeatures();
}

// Closing never fails and drops both the queue and the images handed out; the notification wakes a
// waiting GetImage, which then finds the stream stopped and throws.
void CameraState::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  open = false;
  streaming = false;
  queue.clear();
  outstanding.clear();
  changed.notify_all();
}

void CameraState::ThrowIfSerialReadFails() {
  std::lock_guard<std::mutex> lock(mutex);
  if (!serialFailure.empty()) ThrowGeneric(serialFailure);
}

// The buffer count limits how many frames GetImage hands out before requeues and how many the
// generator keeps queued.
void CameraState::StartStream(std::size_t buffers) {
  std::lock_guard<std::mutex> lock(mutex);
  ThrowIfUnusable();
  if (!streamStartFailure.empty()) ThrowGeneric(streamStartFailure);
  if (streaming) ThrowLogicalError("The stream is already started");
  if (buffers == 0) ThrowInvalidArgument("A stream needs at least one buffer");
  streaming = true;
  bufferCount = buffers;
  ++streamStarts;
  changed.notify_all();
}

// Stopping discards queued entries but keeps the handed-out images, which can still be requeued.
void CameraState::StopStream() {
  std::lock_guard<std::mutex> lock(mutex);
  ThrowIfUnusable();
  if (!streamStopFailure.empty()) ThrowGeneric(streamStopFailure);
  if (!streaming) ThrowLogicalError("The stream is not started");
  streaming = false;
  queue.clear();
  changed.notify_all();
}

Arena::IImage* CameraState::GetImage(uint64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // Counted and announced before any check, so WaitForImageRequests also sees calls that fail.
  ++imageRequests;
  changed.notify_all();
  if (!open) ThrowAccess("Device " + serial + " is not open");
  if (!streaming) ThrowLogicalError("The stream is not started");

  // A day is "forever" here, and keeps the deadline arithmetic far from overflow.
  uint64_t wait = std::min<uint64_t>(timeoutMs, 24ull * 3600 * 1000);
  // A negative limit means no cap. Example: timeout 2000 ms with a 100 ms limit waits at most 100
  // ms, though the timeout message still names 2000 ms.
  int64_t const limit = Simulator::Instance().imageWaitLimitMs.load();
  if (limit >= 0) wait = std::min<uint64_t>(wait, static_cast<uint64_t>(limit));
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);

  for (;;) {
    if (!streaming) ThrowLogicalError("The stream was stopped while waiting for an image");
    // Signal entries pass at any time, but a frame waits while bufferCount images are out: with 2
    // buffers and 2 outstanding, the next frame stays queued until a Requeue notifies. Nothing is
    // delivered while disconnected.
    if (connected && !queue.empty() && (queue.front().kind != Entry::FRAME || outstanding.size() < bufferCount)) {
      Entry entry = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
      // Each signal is consumed, so one pushed timeout, failure or null affects exactly one call.
      switch (entry.kind) {
        case Entry::TIMEOUT: ThrowTimeout("No image received (simulated timeout)");
        case Entry::FAILURE: ThrowGeneric(entry.description);
        case Entry::EMPTY: return nullptr;
        case Entry::FRAME: break;
      }
      Frame& frame = entry.frame;
      SimImage::Properties properties;
      properties.width = frame.width;
      properties.height = frame.height;
      properties.pixelFormat = frame.pixelFormat;
      properties.frameId = frame.frameId.value_or(0);
      // A missing timestamp is frame id x 50 ms in nanoseconds: frame 3 gets 150000000.
      properties.timestampNs = frame.timestampNs.value_or(properties.frameId * 50000000ull);
      properties.incomplete = frame.incomplete;
      properties.hasImageData = frame.hasImageData;
      // The image is given the frame's data and its actual size, so a frame shorter than its
      // format's size arrives short.
      std::size_t const filled = frame.data.size();
      auto image = std::make_unique<SimImage>(properties, std::move(frame.data), filled);
      SimImage* const result = image.get();
      // Keyed by the buffer pointer the caller gets back, so Requeue can find and free the image.
      outstanding.emplace(static_cast<Arena::IBuffer*>(result), std::move(image));
      return result;
    }
    // Every notification wakes this wait and the loop checks again; at the deadline a disconnected
    // camera reports disconnection instead of a timeout.
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (!connected) ThrowGeneric("Device " + serial + " is not connected");
      ThrowTimeout("No image received within " + std::to_string(timeoutMs) + " ms");
    }
  }
}

// Destroys the image; no open or streaming check, so buffers can be returned after a stop.
void CameraState::Requeue(Arena::IBuffer* buffer) {
  std::lock_guard<std::mutex> lock(mutex);
  auto const found = outstanding.find(buffer);
  if (found == outstanding.end()) ThrowInvalidArgument("The buffer does not belong to this stream");
  outstanding.erase(found);
  changed.notify_all();
}

// A waiting GetImage keeps waiting but can no longer be served, and fails with disconnection at
// its deadline; the generator stops emitting.
void CameraState::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex);
  connected = false;
  changed.notify_all();
}

bool CameraState::Connected() const {
  std::lock_guard<std::mutex> lock(mutex);
  return connected;
}

// Replaces the whole feature, including any injected failure and adjust function, and works
// whether or not the device is open.
void CameraState::Define(NodeMap map, std::string const& name, Feature feature) {
  std::lock_guard<std::mutex> lock(mutex);
  features[Index(map)][name] = std::move(feature);
}

void CameraState::RemoveFeature(NodeMap map, std::string const& name) {
  std::lock_guard<std::mutex> lock(mutex);
  features[Index(map)].erase(name);
}

// An explicit id at or above the running counter moves the counter past it: with counter 5, id 9
// sets it to 10, while id 3 leaves it at 5. The maximum id is excluded so the +1 cannot wrap.
void CameraState::Push(Frame frame) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!frame.frameId) {
    frame.frameId = nextFrameId++;
  } else if (*frame.frameId >= nextFrameId && *frame.frameId < std::numeric_limits<uint64_t>::max()) {
    nextFrameId = *frame.frameId + 1;
  }
  queue.push_back({Entry::FRAME, std::move(frame), {}});
  changed.notify_all();
}

// Any signal other than Timeout or Failure becomes a null image.
void CameraState::PushSignal(Signal signal, std::string description) {
  Entry::Kind const kind = signal == Signal::Timeout   ? Entry::TIMEOUT
                           : signal == Signal::Failure ? Entry::FAILURE
                                                       : Entry::EMPTY;
  std::lock_guard<std::mutex> lock(mutex);
  queue.push_back({kind, Frame{}, std::move(description)});
  changed.notify_all();
}

uint64_t CameraState::Emit() {
  std::lock_guard<std::mutex> lock(mutex);
  return EmitLocked();
}

// The caller must hold the mutex. The frame uses the current PixelFormat, Width and Height; at()
// throws std::out_of_range if one was removed. Frames are queued whether or not the stream runs.
uint64_t CameraState::EmitLocked() {
  auto const& camera = features[Index(NodeMap::Camera)];
  auto text = [&](char const* name) { return std::get<std::string>(camera.at(name).value); };
  auto integer = [&](char const* name) { return std::get<int64_t>(camera.at(name).value); };
  uint64_t const pfnc = PixelFormatCode(text("PixelFormat"));
  FormatInfo const* format = FindFormat(pfnc);
  int64_t const width = integer("Width");
  int64_t const height = integer("Height");
  if (format == nullptr || width <= 0 || height <= 0) {
    throw std::logic_error("simulated camera cannot stream " + text("PixelFormat") + " at " + std::to_string(width) +
                           " x " + std::to_string(height));
  }
  uint64_t const id = nextFrameId;
  // A pattern that differs between pixels, channels and frames.
  std::vector<uint16_t> samples;
  samples.reserve(static_cast<std::size_t>(width * height) * format->channels);
  for (int64_t y = 0; y < height; ++y) {
    for (int64_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < format->channels; ++c) {
        // Sample = x*7 + y*13 + c*5 + id, kept to 16 bits: at x 2, y 1, channel 0 of frame 4 that
        // is 14 + 13 + 0 + 4 = 31.
        samples.push_back(static_cast<uint16_t>(static_cast<uint64_t>(x * 7 + y * 13 + c * 5) + id));
      }
    }
  }
  Frame frame;
  frame.pixelFormat = pfnc;
  frame.width = static_cast<std::size_t>(width);
  frame.height = static_cast<std::size_t>(height);
  frame.data = Pack(pfnc, samples);
  frame.frameId = id;
  nextFrameId = id + 1;
  queue.push_back({Entry::FRAME, std::move(frame), {}});
  changed.notify_all();
  return id;
}

void CameraState::StartGenerator(double framesPerSecond) {
  // The negated test also rejects NaN.
  if (!(framesPerSecond > 0.0)) throw std::invalid_argument("frame rate must be positive");
  // Called before taking the lock, because stopping locks the mutex and joins the old thread. At
  // 20 frames per second the period is 50000000 ns.
  StopGenerator();
  auto const period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / framesPerSecond));
  std::lock_guard<std::mutex> lock(mutex);
  stopGenerator = false;
  generator = std::thread([this, period] { GeneratorLoop(period); });
}

// The flag is set under the lock, but the join happens outside it because the loop needs the mutex
// to see the flag and exit.
void CameraState::StopGenerator() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopGenerator = true;
  }
  changed.notify_all();
  if (generator.joinable()) generator.join();
}

// The loop holds the mutex except while waiting. Deadlines advance from the previous deadline
// rather than from now, so the rate does not drift, and other notifications do not end the wait
// early.
void CameraState::GeneratorLoop(std::chrono::nanoseconds period) {
  std::unique_lock<std::mutex> lock(mutex);
  auto next = std::chrono::steady_clock::now() + period;
  while (!changed.wait_until(lock, next, [this] { return stopGenerator; })) {
    next += period;
    // A period in which the stream is stopped, the camera is disconnected or the queue holds
    // bufferCount entries is skipped, not delayed.
    if (streaming && connected && queue.size() < bufferCount) {
      try {
        EmitLocked();
      } catch (std::exception const&) {
        // A format the pattern cannot be made in: this period goes without a frame.
      }
    }
  }
}

// The condition runs with the mutex held, so it may read state directly but must not call a method
// of this class that locks, as the mutex is not recursive.
bool CameraState::WaitFor(std::chrono::milliseconds timeout, std::function<bool()> const& condition) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, condition);
}

}  // namespace ArenaSim::detail
