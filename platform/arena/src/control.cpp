/*
 * Test-side controls for the simulated Arena platform. A SimulatedCamera is a handle that shares
 * one CameraState through a shared_ptr, so every handle made for a camera, and the simulator's
 * network list, see the same features, injected failures, write log and frame queue. Per-camera
 * calls go through that state's Locked and WithFeature helpers. The free functions below use
 * simulator.mutex to guard the process-wide Simulator: its camera network, injected open and
 * factory failures, recorded factory calls and live factory images. RemoveCamera and Reset first
 * drop cameras from the network, then stop their frame generators and disconnect them.
 */
#include <algorithm>
#include <stdexcept>

#include "simulator.h"

namespace ArenaSim {

using detail::CameraState;
using detail::Feature;
using detail::FeatureType;
using detail::Simulator;

namespace {

// Used as the index into a camera's per-map failure slots, state->nodeMapFailure.
std::size_t Index(NodeMap map) { return static_cast<std::size_t>(map); }

// Writes a Value as WriteRecord output shows it: monostate prints as "(command)", strings go in
// double quotes and booleans print as words.
void PrintValue(std::ostream& stream, Value const& value) {
  struct Printer {
    std::ostream& stream;
    void operator()(std::monostate) const { stream << "(command)"; }
    void operator()(bool v) const { stream << (v ? "true" : "false"); }
    void operator()(int64_t v) const { stream << v; }
    void operator()(double v) const { stream << v; }
    void operator()(std::string const& v) const { stream << '"' << v << '"'; }
  };
  std::visit(Printer{stream}, value);
}

// Enumeration and String both take std::string, and any type not listed returns false, so SetValue
// rejects every value for such a feature.
bool ValueFits(FeatureType type, Value const& value) {
  switch (type) {
    case FeatureType::Float: return std::holds_alternative<double>(value);
    case FeatureType::Boolean: return std::holds_alternative<bool>(value);
    case FeatureType::Integer: return std::holds_alternative<int64_t>(value);
    case FeatureType::Enumeration:
    case FeatureType::String: return std::holds_alternative<std::string>(value);
    default: return false;
  }
}

}  // namespace

// Equal only when map, name, value and acceptance all match, so a rejected write never equals an
// accepted one of the same value.
bool WriteRecord::operator==(WriteRecord const& other) const {
  return map == other.map && name == other.name && value == other.value && accepted == other.accepted;
}

// Any NodeMap other than Camera and Stream prints as the transport-layer device.
std::ostream& operator<<(std::ostream& stream, NodeMap map) {
  switch (map) {
    case NodeMap::Camera: return stream << "camera";
    case NodeMap::Stream: return stream << "stream";
    default: return stream << "transport-layer device";
  }
}

// Formats as {map name = value} and adds " rejected" before the brace when not accepted; a
// rejected Float write of 2.5 to Gain in the camera map prints {camera Gain = 2.5 rejected}.
std::ostream& operator<<(std::ostream& stream, WriteRecord const& record) {
  stream << "{" << record.map << " " << record.name << " = ";
  PrintValue(stream, record.value);
  return stream << (record.accepted ? "}" : " rejected}");
}

// Copies of this handle share the same state, so a change made through one is seen through all of
// them.
SimulatedCamera::SimulatedCamera(std::shared_ptr<CameraState> state) : state(std::move(state)) {}

std::string SimulatedCamera::Ip() const { return state->ip; }
std::string SimulatedCamera::Serial() const { return state->serial; }

// Each Define method hands CameraState::Define a typed feature for the named node map; the Float
// one also carries its range and OutOfRange policy.
void SimulatedCamera::DefineFloat(NodeMap map, std::string const& name, double value, double min, double max,
                                  OutOfRange policy) {
  state->Define(map, name, detail::FloatFeature(value, min, max, policy));
}
void SimulatedCamera::DefineBoolean(NodeMap map, std::string const& name, bool value) {
  state->Define(map, name, detail::BooleanFeature(value));
}
void SimulatedCamera::DefineInteger(NodeMap map, std::string const& name, int64_t value) {
  state->Define(map, name, detail::IntegerFeature(value));
}
void SimulatedCamera::DefineEnumeration(NodeMap map, std::string const& name, std::vector<std::string> const& entries,
                                        std::string const& value) {
  state->Define(map, name, detail::EnumerationFeature(entries, value));
}
void SimulatedCamera::DefineString(NodeMap map, std::string const& name, std::string const& value) {
  state->Define(map, name, detail::StringFeature(value));
}
void SimulatedCamera::DefineCommand(NodeMap map, std::string const& name) {
  state->Define(map, name, detail::CommandFeature());
}

void SimulatedCamera::RemoveFeature(NodeMap map, std::string const& name) { state->RemoveFeature(map, name); }

// Goes through WithFeature, so the feature must already exist in that map.
void SimulatedCamera::SetAccess(NodeMap map, std::string const& name, AccessMode mode) {
  state->WithFeature(map, name, [mode](Feature& f) { f.access = mode; });
}

// The type check runs inside WithFeature and throws std::invalid_argument before anything is
// stored, so an int64_t given for a Float feature leaves its value unchanged.
void SimulatedCamera::SetValue(NodeMap map, std::string const& name, Value const& value) {
  state->WithFeature(map, name, [&](Feature& f) {
    if (!ValueFits(f.type, value)) throw std::invalid_argument("value of the wrong type for " + name);
    f.value = value;
  });
}

// Returns a copy of the stored Value, taken inside WithFeature.
Value SimulatedCamera::GetValue(NodeMap map, std::string const& name) const {
  return state->WithFeature(map, name, [](Feature& f) { return f.value; });
}

// The typed getters throw std::bad_variant_access when the feature holds another alternative, as
// GetFloat on an Integer feature does.
double SimulatedCamera::GetFloat(std::string const& name, NodeMap map) const {
  return std::get<double>(GetValue(map, name));
}
bool SimulatedCamera::GetBoolean(std::string const& name, NodeMap map) const {
  return std::get<bool>(GetValue(map, name));
}
int64_t SimulatedCamera::GetInteger(std::string const& name, NodeMap map) const {
  return std::get<int64_t>(GetValue(map, name));
}
// Serves both Enumeration and String features, since both hold std::string.
std::string SimulatedCamera::GetText(std::string const& name, NodeMap map) const {
  return std::get<std::string>(GetValue(map, name));
}

// The adjust function is moved into the feature and replaces any earlier one.
void SimulatedCamera::SetFloatAdjust(NodeMap map, std::string const& name, std::function<double(double)> adjust) {
  state->WithFeature(map, name, [&](Feature& f) { f.adjust = std::move(adjust); });
}

// A camera-wide flag set under the state's lock, unlike the per-feature failures below.
void SimulatedCamera::DenyWriteAccess(bool deny) {
  state->Locked([&] { state->denyWrite = deny; });
}

// The description is stored on the feature as its write failure; FailReads does the same for
// reads.
void SimulatedCamera::FailWrites(NodeMap map, std::string const& name, std::string const& description) {
  state->WithFeature(map, name, [&](Feature& f) { f.writeFailure = description; });
}

void SimulatedCamera::FailReads(NodeMap map, std::string const& name, std::string const& description) {
  state->WithFeature(map, name, [&](Feature& f) { f.readFailure = description; });
}

// One failure per node map, in the slot Index gives it.
void SimulatedCamera::FailNodeMapAccess(NodeMap map, std::string const& description) {
  state->Locked([&] { state->nodeMapFailure[Index(map)] = description; });
}

void SimulatedCamera::FailDeviceCreation(std::string const& description) {
  state->Locked([&] { state->createFailure = description; });
}

void SimulatedCamera::FailSerialNumberRead(std::string const& description) {
  state->Locked([&] { state->serialFailure = description; });
}

void SimulatedCamera::FailStreamStart(std::string const& description) {
  state->Locked([&] { state->streamStartFailure = description; });
}

void SimulatedCamera::FailStreamStop(std::string const& description) {
  state->Locked([&] { state->streamStopFailure = description; });
}

// A snapshot copied under the lock; writes made after the call are not in it.
std::vector<WriteRecord> SimulatedCamera::Writes() const {
  return state->Locked([&] { return state->writes; });
}

// Filters the snapshot outside the lock and keeps the original order.
std::vector<WriteRecord> SimulatedCamera::Writes(NodeMap map) const {
  std::vector<WriteRecord> selected;
  for (auto& record : Writes()) {
    if (record.map == map) selected.push_back(std::move(record));
  }
  return selected;
}

void SimulatedCamera::ClearWrites() {
  state->Locked([&] { state->writes.clear(); });
}

// Each status getter reads one value under the state's lock, so the result may already be stale
// when the caller uses it.
bool SimulatedCamera::IsOpen() const {
  return state->Locked([&] { return state->open; });
}
bool SimulatedCamera::IsStreaming() const {
  return state->Locked([&] { return state->streaming; });
}
std::size_t SimulatedCamera::StreamBufferCount() const {
  return state->Locked([&] { return state->bufferCount; });
}
uint64_t SimulatedCamera::StreamStarts() const {
  return state->Locked([&] { return state->streamStarts; });
}
std::size_t SimulatedCamera::PendingFrames() const {
  return state->Locked([&] { return state->pending(); });
}
std::size_t SimulatedCamera::BuffersOutstanding() const {
  return state->Locked([&] { return state->outstandingCount(); });
}
uint64_t SimulatedCamera::ImageRequests() const {
  return state->Locked([&] { return state->imageRequests; });
}

// PixelFormatName returns empty for a code it cannot name; that, or a zero width or height, throws
// before any feature changes. The three features are then written one at a time through SetValue,
// so a type mismatch on Width leaves the new PixelFormat already stored.
void SimulatedCamera::SetStreamFormat(uint64_t pfnc, std::size_t width, std::size_t height) {
  std::string const name = PixelFormatName(pfnc);
  if (name.empty() || width == 0 || height == 0) throw std::invalid_argument("cannot stream that format");
  SetValue(NodeMap::Camera, "PixelFormat", name);
  SetValue(NodeMap::Camera, "Width", static_cast<int64_t>(width));
  SetValue(NodeMap::Camera, "Height", static_cast<int64_t>(height));
}

// Frame and signal injection delegate to CameraState; timeout and null signals carry no
// description.
uint64_t SimulatedCamera::EmitFrame() { return state->Emit(); }
void SimulatedCamera::PushFrame(Frame frame) { state->Push(std::move(frame)); }
void SimulatedCamera::PushTimeout() { state->PushSignal(CameraState::Signal::Timeout, ""); }
void SimulatedCamera::PushError(std::string const& description) {
  state->PushSignal(CameraState::Signal::Failure, description);
}
void SimulatedCamera::PushNull() { state->PushSignal(CameraState::Signal::Null, ""); }
void SimulatedCamera::StartFrameRate(double framesPerSecond) { state->StartGenerator(framesPerSecond); }
void SimulatedCamera::StopFrameRate() { state->StopGenerator(); }

// WaitFor evaluates the predicate; a count of 3 is met once imageRequests reaches 3 or more.
bool SimulatedCamera::WaitForImageRequests(uint64_t count, std::chrono::milliseconds timeout) const {
  return state->WaitFor(timeout, [&] { return state->imageRequests >= count; });
}

// Drained means nothing is pending and no buffer is outstanding.
bool SimulatedCamera::WaitUntilDrained(std::chrono::milliseconds timeout) const {
  return state->WaitFor(timeout, [&] { return state->pending() == 0 && state->outstandingCount() == 0; });
}

// Serials must be unique across the network: a duplicate throws std::invalid_argument and leaves
// the network unchanged. IP addresses are not checked.
SimulatedCamera AddCamera(std::string const& ip, std::string const& serial) {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  for (auto const& camera : simulator.network) {
    if (camera->serial == serial) throw std::invalid_argument("a simulated camera with serial " + serial + " exists");
  }
  auto camera = std::make_shared<CameraState>(ip, serial);
  simulator.network.push_back(camera);
  return SimulatedCamera(std::move(camera));
}

// A linear search by serial; the returned handle shares the stored state.
std::optional<SimulatedCamera> FindCamera(std::string const& serial) {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  for (auto const& camera : simulator.network) {
    if (camera->serial == serial) return SimulatedCamera(camera);
  }
  return std::nullopt;
}

// The camera leaves the network under the simulator mutex, so later lookups miss it; an unknown
// serial throws.
void RemoveCamera(std::string const& serial) {
  std::shared_ptr<CameraState> removed;
  {
    auto& simulator = Simulator::Instance();
    std::lock_guard<std::mutex> lock(simulator.mutex);
    auto& network = simulator.network;
    auto const found =
        std::find_if(network.begin(), network.end(), [&](auto const& camera) { return camera->serial == serial; });
    if (found == network.end()) throw std::invalid_argument("no simulated camera with serial " + serial);
    removed = *found;
    network.erase(found);
  }
  // These run after the mutex is released. The local shared_ptr keeps the state alive until they
  // finish, as do any handles callers still hold.
  removed->StopGenerator();
  removed->Disconnect();
}

std::vector<SimulatedCamera> Cameras() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  std::vector<SimulatedCamera> cameras;
  for (auto const& camera : simulator.network) cameras.emplace_back(camera);
  return cameras;
}

// Swaps the whole network out and, under one lock, restores the injected failures, recorded create
// calls and image-wait limit to their defaults. Live factory images and the open system are left
// as they are.
void Reset() {
  std::vector<std::shared_ptr<CameraState>> removed;
  {
    auto& simulator = Simulator::Instance();
    std::lock_guard<std::mutex> lock(simulator.mutex);
    removed.swap(simulator.network);
    simulator.openFailure.clear();
    simulator.factoryFailure = {FactoryFailure::None, FactoryFailure::None};
    simulator.factoryFailureText = {};
    simulator.createCalls.clear();
    simulator.imageWaitLimitMs = -1;
  }
  // As in RemoveCamera, each removed camera is stopped and disconnected with the simulator mutex
  // released.
  for (auto const& camera : removed) {
    camera->StopGenerator();
    camera->Disconnect();
  }
}

bool IsSystemOpen() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return simulator.system != nullptr;
}

// The simulator keeps ownership of the system; the result is null when no system is open.
Arena::ISystem* CurrentSystem() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return simulator.system.get();
}

void FailOpenSystem(std::string const& description) {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  simulator.openFailure = description;
}

// Negative limits clamp to zero, so -5 ms stores 0; Reset's -1 is a value this never stores.
void LimitImageWait(std::chrono::milliseconds limit) {
  Simulator::Instance().imageWaitLimitMs = std::max<int64_t>(0, limit.count());
}

// The operation indexes both arrays, keeping a failure kind and its text together; Reset sets both
// kinds back to None.
void SetFactoryFailure(FactoryOperation operation, FactoryFailure failure, std::string const& description) {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  simulator.factoryFailure[static_cast<std::size_t>(operation)] = failure;
  simulator.factoryFailureText[static_cast<std::size_t>(operation)] = description;
}

// A copy of every Create call recorded since the last Reset, including calls that then failed.
std::vector<FactoryCreateCall> FactoryCreateCalls() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return simulator.createCalls;
}

// Counts images made by Create, Convert or Copy that have not yet been passed to Destroy.
std::size_t LiveFactoryImages() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return simulator.factoryImages.size();
}

}  // namespace ArenaSim
