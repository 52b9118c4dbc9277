/*
 * Implements an Arena-style camera device on top of aravis. The camera node map goes straight to
 * the aravis device's GenICam features, while the stream and transport-layer node maps are served
 * from emulated feature tables kept here. Camera calls take deviceMutex. Emulated features, stream
 * set-up and the outstanding image map take streamMutex, and StartStream, StopStream and the
 * destructor take it before deviceMutex. GetImage waits on the stream's queue with no lock held
 * and records each delivered image in outstanding until RequeueBuffer hands its buffer back. A
 * generation counter, bumped at each start and end of a stream, tells images of the current stream
 * from those of a stopped one.
 */
#include "aravisDevice.h"

#include <algorithm>

#include "errors.h"

namespace ArenaAravis {

namespace {

using Kind = AravisNodeMap::Kind;

// A day is "forever" here, and keeps the microseconds far from overflow.
constexpr uint64_t LONGEST_WAIT_MS = 24ull * 3600 * 1000;

// Names of the four read-only drop counters; UpdateStreamStatistics refreshes them from the live
// stream whenever one of them is read.
constexpr char const* DROPPED_FRAMES = "StreamDroppedFrameCount";
constexpr char const* INCOMPLETE_FRAMES = "StreamIncompleteFrameCount";
constexpr char const* LOST_FRAMES = "StreamLostFrameCount";
constexpr char const* MISSED_FRAMES = "StreamMissedFrameCount";

// True only for the four counter names, so reads of other stream features skip the aravis
// statistics query.
bool IsStreamStatistic(std::string const& name) {
  return name == DROPPED_FRAMES || name == INCOMPLETE_FRAMES || name == LOST_FRAMES || name == MISSED_FRAMES;
}

// A fresh counter: an integer at 0 with no entries, flagged so it can be read but not written.
EmulatedFeatures::Feature Statistic() { return {FeatureType::Integer, int64_t{0}, true, false, {}}; }

// Builds a new table for each device; StartStream zeroes the skip counts, and the lost and missed
// counts come from the new aravis stream, so every counter starts over with each stream.
std::map<std::string, EmulatedFeatures::Feature> StreamFeatures() {
  return {
      {DROPPED_FRAMES, Statistic()},
      {INCOMPLETE_FRAMES, Statistic()},
      {LOST_FRAMES, Statistic()},
      {MISSED_FRAMES, Statistic()},
      // aravis keeps frames in arrival order; the newest-only mode is done here, on each image request.
      {"StreamBufferHandlingMode", {FeatureType::Text, std::string("OldestFirst"), true, true,
                                    {"OldestFirst", "NewestOnly"}}},
      // Applied when the stream starts: aravis finds the largest packet that gets through.
      {"StreamAutoNegotiatePacketSize", {FeatureType::Boolean, true, true, true, {}}},
      {"StreamPacketResendEnable", {FeatureType::Boolean, true, true, true, {}}},
  };
}

// The transport-layer table holds this single key.
std::map<std::string, EmulatedFeatures::Feature> TransportLayerFeatures() {
  // aravis has no switchover: the key is accepted and kept, never sent to the camera.
  return {{"CcpSwitchoverKey", {FeatureType::Integer, int64_t{0}, false, true, {}}}};
}

}  // namespace

// Opens the camera through aravis and throws with the aravis error text if that fails.
AravisDevice::AravisDevice(std::string address)
    : address(std::move(address)),
      streamFeatures(StreamFeatures()),
      transportLayerFeatures(TransportLayerFeatures()) {
  GError* error = nullptr;
  ArvDevice* const opened = arv_open_device(this->address.c_str(), &error);
  if (opened == nullptr) ThrowError(error, "Failed to open the camera at " + this->address);
  device = GObjectRef<ArvDevice>(opened);
  // As on a real GenICam stack, a value out of range or a write to a read-only feature is refused.
  arv_device_set_range_check_policy(opened, ARV_RANGE_CHECK_POLICY_ENABLE);
  arv_device_set_access_check_policy(opened, ARV_ACCESS_CHECK_POLICY_ENABLE);
  // Keeps the handler id so the destructor can disconnect it; the handler only sets lost, which
  // RequireConnected and EndStream check.
  controlLostHandler = g_signal_connect(opened, "control-lost", G_CALLBACK(&AravisDevice::OnControlLost), this);
}

AravisDevice::~AravisDevice() {
  {
    // Takes both locks in the same order as StartStream and StopStream, so teardown cannot
    // deadlock against them.
    std::lock_guard<std::mutex> streamLock(streamMutex);
    std::lock_guard<std::mutex> deviceLock(deviceMutex);
    // EndStream's failure text is dropped here, since a destructor has no caller to report it to.
    if (stream) EndStream();
    // Destroys every image not yet requeued, and each one unreferences the buffer it still holds.
    outstanding.clear();
  }
  // The handler runs on aravis's heartbeat thread, which ends with the device, while this object still exists.
  g_signal_handler_disconnect(device.get(), controlLostHandler);
  device.reset();
}

// Only sets the atomic flag, so it needs no lock on aravis's thread.
void AravisDevice::OnControlLost(ArvDevice* /*device*/, gpointer self) {
  static_cast<AravisDevice*>(self)->lost = true;
}

// The text matches the one EndStream returns for a lost camera.
void AravisDevice::RequireConnected() const {
  if (lost) ThrowGeneric("The camera at " + address + " is not connected: it stopped answering");
}

// Camera features are read live under deviceMutex; the other two maps return emulated values under
// streamMutex, refreshing the counters first when one of them is asked for.
FeatureValue AravisDevice::Read(Kind map, std::string const& name, FeatureType type) {
  if (map == Kind::Camera) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    return ReadCamera(name, type);
  }
  std::lock_guard<std::mutex> lock(streamMutex);
  if (map == Kind::Stream && IsStreamStatistic(name)) UpdateStreamStatistics();
  return Emulated(map).Read(name, type);
}

void AravisDevice::UpdateStreamStatistics() {
  // Stopped, the counters keep what the stream last counted.
  if (!stream) return;
  // aravis's own counters: underruns (no free buffer) become the lost count, and the stream's
  // n_missing_frames becomes the missed count.
  guint64 completed = 0;
  guint64 failures = 0;
  guint64 underruns = 0;
  arv_stream_get_statistics(stream.get(), &completed, &failures, &underruns);
  guint64 const missed = arv_stream_get_info_uint64_by_name(stream.get(), "n_missing_frames");
  // aravis counts unsigned while the feature table holds signed integers, hence the cast.
  auto const counter = [](uint64_t value) { return static_cast<int64_t>(value); };
  // The skip counts come from GetImage, which changes them without streamMutex, hence they are
  // atomic.
  streamFeatures.Set(DROPPED_FRAMES, counter(skippedComplete));
  streamFeatures.Set(INCOMPLETE_FRAMES, counter(skippedIncomplete));
  streamFeatures.Set(LOST_FRAMES, counter(underruns));
  streamFeatures.Set(MISSED_FRAMES, counter(missed));
}

// A write to the emulated packet-resend flag is applied to a running stream at once, and only
// after the table has taken the value; other emulated writes only change the table.
void AravisDevice::Write(Kind map, std::string const& name, FeatureValue const& value) {
  if (map == Kind::Camera) {
    std::lock_guard<std::mutex> lock(deviceMutex);
    WriteCamera(name, value);
    return;
  }
  std::lock_guard<std::mutex> lock(streamMutex);
  Emulated(map).Write(name, value);
  if (map == Kind::Stream && name == "StreamPacketResendEnable") ApplyPacketResend();
}

// Emulated commands go to the table; camera commands are checked for existence first, so an
// unknown name throws invalid-argument before aravis is asked to run it.
void AravisDevice::Execute(Kind map, std::string const& name) {
  if (map != Kind::Camera) {
    std::lock_guard<std::mutex> lock(streamMutex);
    Emulated(map).Execute(name);
    return;
  }
  std::lock_guard<std::mutex> lock(deviceMutex);
  RequireConnected();
  if (arv_device_get_feature(device.get(), name.c_str()) == nullptr) {
    ThrowInvalidArgument("Node '" + name + "' does not exist");
  }
  GError* error = nullptr;
  arv_device_execute_command(device.get(), name.c_str(), &error);
  ThrowIfError(error, "Failed to execute '" + name + "'");
}

// For emulated features, an enumeration is one with a list of entries, e.g.
// StreamBufferHandlingMode with its two modes.
std::optional<bool> AravisDevice::IsEnumeration(Kind map, std::string const& name) {
  if (map != Kind::Camera) {
    std::lock_guard<std::mutex> lock(streamMutex);
    EmulatedFeatures::Feature const* feature = Emulated(map).Find(name);
    if (feature == nullptr) return std::nullopt;
    return !feature->entries.empty();
  }
  std::lock_guard<std::mutex> lock(deviceMutex);
  RequireConnected();
  ArvGcNode* const node = arv_device_get_feature(device.get(), name.c_str());
  if (node == nullptr) return std::nullopt;
  return ARV_IS_GC_ENUMERATION(node) != FALSE;
}

std::vector<std::string> AravisDevice::AvailableEntries(Kind map, std::string const& name) {
  if (map != Kind::Camera) {
    std::lock_guard<std::mutex> lock(streamMutex);
    EmulatedFeatures::Feature const* feature = Emulated(map).Find(name);
    if (feature == nullptr) ThrowInvalidArgument("Node '" + name + "' does not exist");
    return feature->entries;
  }
  std::lock_guard<std::mutex> lock(deviceMutex);
  RequireConnected();
  guint count = 0;
  GError* error = nullptr;
  // The array is ours, the texts the description's.
  char const** const entries =
      arv_device_dup_available_enumeration_feature_values_as_strings(device.get(), name.c_str(), &count, &error);
  ThrowIfError(error, "Failed to list the entries of '" + name + "'");
  std::vector<std::string> result;
  // Each text is copied before the array is freed.
  for (guint i = 0; i < count; ++i) result.emplace_back(entries[i]);
  g_free(static_cast<gpointer>(entries));
  return result;
}

// Picks the aravis getter from the requested type; an enumeration read as Integer is refused, any
// other type goes through the string getter, and a null result becomes an empty string.
FeatureValue AravisDevice::ReadCamera(std::string const& name, FeatureType type) {
  RequireConnected();
  ArvDevice* const camera = device.get();
  char const* const feature = name.c_str();
  ArvGcNode* const node = arv_device_get_feature(camera, feature);
  if (node == nullptr) ThrowInvalidArgument("Node '" + name + "' does not exist");
  std::string const context = "Failed to read '" + name + "'";
  GError* error = nullptr;
  switch (type) {
    case FeatureType::Boolean: {
      gboolean const value = arv_device_get_boolean_feature_value(camera, feature, &error);
      ThrowIfError(error, context);
      return value != FALSE;
    }
    case FeatureType::Integer: {
      // aravis reads an enumeration as its entry's number; GenApi does not.
      if (ARV_IS_GC_ENUMERATION(node)) ThrowLogicalError("Node '" + name + "' is not an integer");
      gint64 const value = arv_device_get_integer_feature_value(camera, feature, &error);
      ThrowIfError(error, context);
      return int64_t{value};
    }
    case FeatureType::Float: {
      double const value = arv_device_get_float_feature_value(camera, feature, &error);
      ThrowIfError(error, context);
      return value;
    }
    default: {
      char const* const value = arv_device_get_string_feature_value(camera, feature, &error);
      ThrowIfError(error, context);
      return std::string(value != nullptr ? value : "");
    }
  }
}

// Chooses the setter from the variant's alternative, refusing an integer for an enumeration just
// as ReadCamera does.
void AravisDevice::WriteCamera(std::string const& name, FeatureValue const& value) {
  RequireConnected();
  ArvDevice* const camera = device.get();
  char const* const feature = name.c_str();
  ArvGcNode* const node = arv_device_get_feature(camera, feature);
  if (node == nullptr) ThrowInvalidArgument("Node '" + name + "' does not exist");
  GError* error = nullptr;
  if (auto const* flag = std::get_if<bool>(&value)) {
    arv_device_set_boolean_feature_value(camera, feature, *flag ? TRUE : FALSE, &error);
  } else if (auto const* integer = std::get_if<int64_t>(&value)) {
    if (ARV_IS_GC_ENUMERATION(node)) ThrowLogicalError("Node '" + name + "' is not an integer");
    arv_device_set_integer_feature_value(camera, feature, *integer, &error);
  } else if (auto const* number = std::get_if<double>(&value)) {
    arv_device_set_float_feature_value(camera, feature, *number, &error);
  } else {
    arv_device_set_string_feature_value(camera, feature, std::get<std::string>(value).c_str(), &error);
  }
  ThrowIfError(error, "Failed to write '" + name + "'");
}

// Any map other than Stream is served from the transport-layer table; Camera requests never reach
// this point.
EmulatedFeatures& AravisDevice::Emulated(Kind map) {
  return map == Kind::Stream ? streamFeatures : transportLayerFeatures;
}

// Only a GigE Vision stream has the packet-resend property; without a stream the flag waits until
// StartStream applies it.
void AravisDevice::ApplyPacketResend() {
  if (!stream || !ARV_IS_GV_STREAM(stream.get())) return;
  bool const resend = streamFeatures.Get<bool>("StreamPacketResendEnable");
  g_object_set(stream.get(), "packet-resend",
               resend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS : ARV_GV_STREAM_PACKET_RESEND_NEVER, nullptr);
}

// Sets up and starts a stream: packet-size negotiation from the emulated flag, buffers sized by
// PayloadSize, then AcquisitionStart; the stream is kept only after all of these succeed.
void AravisDevice::StartStream(std::size_t numBuffers) {
  std::lock_guard<std::mutex> streamLock(streamMutex);
  if (stream) ThrowLogicalError("The stream is already started");
  if (numBuffers == 0) ThrowInvalidArgument("A stream needs at least one buffer");
  // Read while only streamMutex is held, since that lock alone guards the emulated table.
  bool const negotiate = streamFeatures.Get<bool>("StreamAutoNegotiatePacketSize");

  std::lock_guard<std::mutex> deviceLock(deviceMutex);
  RequireConnected();
  ArvDevice* const camera = device.get();
  if (ARV_IS_GV_DEVICE(camera)) {
    arv_gv_device_set_packet_size_adjustment(
        ARV_GV_DEVICE(camera), negotiate ? ARV_GV_PACKET_SIZE_ADJUSTMENT_ALWAYS : ARV_GV_PACKET_SIZE_ADJUSTMENT_NEVER);
  }
  GError* error = nullptr;
  gint64 const payload = arv_device_get_integer_feature_value(camera, "PayloadSize", &error);
  ThrowIfError(error, "Failed to read the payload size of the camera at " + address);
  // A zero or negative payload size is refused before any buffer is allocated.
  if (payload <= 0) {
    ThrowGeneric("The camera at " + address + " reports a payload size of " + std::to_string(payload));
  }
  GObjectRef<ArvStream> created(arv_device_create_stream(camera, nullptr, nullptr, &error));
  if (!created) ThrowError(error, "Failed to create the stream of the camera at " + address);
  if (ARV_IS_GV_STREAM(created.get())) {
    // A socket buffer as large as a frame, within what the kernel allows (net.core.rmem_max).
    g_object_set(created.get(), "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_AUTO, nullptr);
  }
  // Each buffer holds one full payload; with numBuffers 4 and a payload of 1,000,000 bytes,
  // 4,000,000 bytes are queued.
  for (std::size_t i = 0; i < numBuffers; ++i) {
    arv_stream_push_buffer(created.get(), arv_buffer_new_allocate(static_cast<std::size_t>(payload)));
  }
  arv_device_execute_command(camera, "AcquisitionStart", &error);
  // On failure the stream goes with `created`, its thread and buffers with it.
  ThrowIfError(error, "Failed to start acquisition on the camera at " + address);
  stream = std::move(created);
  // The new generation keeps images from any earlier stream from being requeued into this one.
  ++streamGeneration;
  skippedComplete = 0;
  skippedIncomplete = 0;
  // Loads the new stream's counters into the table, then applies the resend flag now that a stream
  // exists.
  UpdateStreamStatistics();
  ApplyPacketResend();
}

// Always drops the stream and bumps the generation, even when the camera is lost or refuses
// AcquisitionStop, so the stream is stopped on this side either way.
std::string AravisDevice::EndStream() {
  std::string failure;
  if (lost) {
    failure = "The camera at " + address + " is not connected: it stopped answering";
  } else {
    GError* error = nullptr;
    arv_device_execute_command(device.get(), "AcquisitionStop", &error);
    if (error != nullptr) {
      failure = "Failed to stop acquisition on the camera at " + address + ": " + error->message;
      g_error_free(error);
    }
  }
  stream.reset();
  ++streamGeneration;
  return failure;
}

void AravisDevice::StopStream() {
  std::lock_guard<std::mutex> streamLock(streamMutex);
  // Without a stream this throws; otherwise any camera failure is thrown only after the stream is
  // gone and deviceMutex is released.
  if (!stream) ThrowLogicalError("The stream is not started");
  std::string failure;
  {
    std::lock_guard<std::mutex> deviceLock(deviceMutex);
    failure = EndStream();
  }
  // Here as on a camera that went away: the stream is down on this side all the same.
  if (!failure.empty()) ThrowGeneric(failure);
}

// Takes the stream, its generation and the handling mode under streamMutex, then waits without a
// lock so features stay usable meanwhile.
Arena::IImage* AravisDevice::GetImage(uint64_t timeout) {
  GObjectRef<ArvStream> source;
  uint64_t generation = 0;
  bool newestOnly = false;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (!stream) ThrowLogicalError("The stream is not started");
    source = stream;
    generation = streamGeneration;
    newestOnly = streamFeatures.Get<std::string>("StreamBufferHandlingMode") == "NewestOnly";
  }
  // The timeout is capped at a day before conversion to microseconds: a UINT64_MAX ms timeout
  // becomes 86,400,000 ms and 86,400,000,000 µs, while the uncapped product would overflow.
  guint64 const waitUs = std::min(timeout, LONGEST_WAIT_MS) * 1000;
  ArvBuffer* buffer = arv_stream_timeout_pop_buffer(source.get(), waitUs);
  // With no buffer, a lost camera throws first, then a changed generation means the stream was
  // stopped or restarted meanwhile, and only otherwise is it a timeout.
  if (buffer == nullptr) {
    RequireConnected();
    {
      std::lock_guard<std::mutex> lock(streamMutex);
      if (generation != streamGeneration) ThrowLogicalError("The stream was stopped while waiting for an image");
    }
    ThrowTimeout("No image received within " + std::to_string(timeout) + " ms");
  }
  if (newestOnly) {
    // Older frames go back to be filled again, as the camera would overwrite them; each is counted.
    while (ArvBuffer* newer = arv_stream_try_pop_buffer(source.get())) {
      // Each frame is counted by the status of the buffer being replaced before that buffer is
      // requeued; three waiting frames leave the newest and add two to the counts.
      ++(arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS ? skippedComplete : skippedIncomplete);
      arv_stream_push_buffer(source.get(), buffer);
      buffer = newer;
    }
  }
  // The image takes the buffer at once, so a throw from here on still releases it.
  auto image = std::make_unique<AravisImage>(buffer, generation);
  std::lock_guard<std::mutex> lock(streamMutex);
  // Stopped meanwhile: the image frees its buffer.
  if (generation != streamGeneration) ThrowLogicalError("The stream was stopped while waiting for an image");
  Arena::IImage* const result = image.get();
  // Keyed by the IBuffer pointer that RequeueBuffer will receive back.
  outstanding.emplace(static_cast<Arena::IBuffer*>(result), std::move(image));
  return result;
}

void AravisDevice::RequeueBuffer(Arena::IBuffer* pBuffer) {
  std::lock_guard<std::mutex> lock(streamMutex);
  auto const found = outstanding.find(pBuffer);
  // A pointer not handed out by GetImage, or already requeued, is refused.
  if (found == outstanding.end()) ThrowInvalidArgument("The buffer does not belong to this stream");
  std::unique_ptr<AravisImage> const image = std::move(found->second);
  outstanding.erase(found);
  // A buffer of a stream stopped since is freed with its image.
  if (stream && image->StreamGeneration() == streamGeneration) arv_stream_push_buffer(stream.get(), image->Release());
}

}  // namespace ArenaAravis
