#pragma once

// Test control of the simulated Arena platform: the cameras on the simulated
// network, their features, what their streams deliver, and injected failures.
// Nothing here exists in the real Arena SDK; only tests include this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace Arena {
class ISystem;
}

namespace ArenaSim {

// PFNC codes the simulator knows.
namespace Pfnc {
constexpr uint64_t Mono8 = 0x01080001;
constexpr uint64_t BayerRG8 = 0x01080009;
constexpr uint64_t BayerRG12 = 0x01100011;
constexpr uint64_t BayerRG12Packed = 0x010C002B;  // GigE Vision packing
constexpr uint64_t BayerRG12p = 0x010C0059;       // PFNC lsb-first packing
constexpr uint64_t RGB8 = 0x02180014;
constexpr uint64_t RGB12 = 0x0230001A;
}  // namespace Pfnc

// The "PixelFormat" entry name of a code ("" when unknown), and back (0 when unknown).
std::string PixelFormatName(uint64_t pfnc);
uint64_t PixelFormatCode(std::string const& name);
// Bytes of a width x height image in that format (packed formats round up).
std::size_t ImageSize(uint64_t pfnc, std::size_t width, std::size_t height);
// Samples (one per pixel, three for RGB, row by row) to the format's bytes and back.
std::vector<uint8_t> Pack(uint64_t pfnc, std::vector<uint16_t> const& samples);
std::vector<uint16_t> Unpack(uint64_t pfnc, std::vector<uint8_t> const& bytes, std::size_t sampleCount);

enum class NodeMap { Camera, Stream, TransportLayerDevice };
enum class AccessMode { ReadWrite, ReadOnly, WriteOnly };
enum class OutOfRange { Throw, Clamp };

// bool, integer, float, or enumeration entry / string; monostate marks a command.
using Value = std::variant<std::monostate, bool, int64_t, double, std::string>;

// One write or command execution that reached a camera, in call order.
struct WriteRecord {
  NodeMap map;
  std::string name;
  Value value;
  bool accepted;  // false when the write threw

  bool operator==(WriteRecord const& other) const;
  bool operator!=(WriteRecord const& other) const { return !(*this == other); }
};
std::ostream& operator<<(std::ostream& stream, WriteRecord const& record);
std::ostream& operator<<(std::ostream& stream, NodeMap map);

struct Frame {
  uint64_t pixelFormat = Pfnc::BayerRG8;
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<uint8_t> data;
  std::optional<uint64_t> frameId;      // the camera's running counter when empty
  std::optional<uint64_t> timestampNs;  // frame id x 50 ms when empty
  bool incomplete = false;
  bool hasImageData = true;
};

namespace detail {
class CameraState;
}

// A handle on one simulated camera; copies refer to the same camera. The camera
// stays usable after removal from the network (its device reports disconnection).
class SimulatedCamera {
 public:
  explicit SimulatedCamera(std::shared_ptr<detail::CameraState> state);

  std::string Ip() const;
  std::string Serial() const;

  // Features. Define* creates or replaces one; SetValue changes a value the way
  // the camera itself would (no access, range or entry check, not recorded).
  void DefineFloat(NodeMap map, std::string const& name, double value, double min, double max,
                   OutOfRange policy = OutOfRange::Throw);
  void DefineBoolean(NodeMap map, std::string const& name, bool value);
  void DefineInteger(NodeMap map, std::string const& name, int64_t value);
  void DefineEnumeration(NodeMap map, std::string const& name, std::vector<std::string> const& entries,
                         std::string const& value);
  void DefineString(NodeMap map, std::string const& name, std::string const& value);
  void DefineCommand(NodeMap map, std::string const& name);
  void RemoveFeature(NodeMap map, std::string const& name);
  void SetAccess(NodeMap map, std::string const& name, AccessMode mode);
  void SetValue(NodeMap map, std::string const& name, Value const& value);
  Value GetValue(NodeMap map, std::string const& name) const;
  double GetFloat(std::string const& name, NodeMap map = NodeMap::Camera) const;
  bool GetBoolean(std::string const& name, NodeMap map = NodeMap::Camera) const;
  int64_t GetInteger(std::string const& name, NodeMap map = NodeMap::Camera) const;
  std::string GetText(std::string const& name, NodeMap map = NodeMap::Camera) const;  // enumeration or string
  // Accepted float writes store adjust(value after range handling): a camera rounding a request.
  void SetFloatAdjust(NodeMap map, std::string const& name, std::function<double(double)> adjust);

  // Failures; an empty description clears one.
  void DenyWriteAccess(bool deny = true);  // another application controls the camera
  void FailWrites(NodeMap map, std::string const& name, std::string const& description);
  void FailReads(NodeMap map, std::string const& name, std::string const& description);
  void FailNodeMapAccess(NodeMap map, std::string const& description);
  void FailDeviceCreation(std::string const& description);
  void FailSerialNumberRead(std::string const& description);
  void FailStreamStart(std::string const& description);
  void FailStreamStop(std::string const& description);

  std::vector<WriteRecord> Writes() const;
  std::vector<WriteRecord> Writes(NodeMap map) const;
  void ClearWrites();

  // Device and stream as the camera side sees them.
  bool IsOpen() const;
  bool IsStreaming() const;
  std::size_t StreamBufferCount() const;  // of the last stream start
  uint64_t StreamStarts() const;
  std::size_t PendingFrames() const;       // queued, not yet retrieved
  std::size_t BuffersOutstanding() const;  // retrieved, not yet requeued
  uint64_t ImageRequests() const;          // GetImage calls so far

  // What the stream delivers, in order. Entries are queued whether or not the
  // stream runs; a stream stop discards what is still queued.
  void SetStreamFormat(uint64_t pfnc, std::size_t width, std::size_t height);  // "PixelFormat", "Width", "Height"
  uint64_t EmitFrame();  // a frame in the streamed format with a test pattern; returns its frame id
  void PushFrame(Frame frame);
  void PushTimeout();  // the next GetImage throws TimeoutException at once
  void PushError(std::string const& description);
  void PushNull();  // the next GetImage returns null
  // Emits frames on a thread of the camera while the stream runs, never more than
  // the stream's buffer count queued. Stopped by StopFrameRate or removal.
  void StartFrameRate(double framesPerSecond);
  void StopFrameRate();

  // Bounded waits for the consumer side.
  bool WaitForImageRequests(uint64_t count, std::chrono::milliseconds timeout) const;
  bool WaitUntilDrained(std::chrono::milliseconds timeout) const;  // nothing queued, every buffer requeued

 private:
  std::shared_ptr<detail::CameraState> state;
};

// A camera with the features of a camera set up for the SDK (streaming BayerRG12, 16 x 12).
SimulatedCamera AddCamera(std::string const& ip, std::string const& serial);
std::optional<SimulatedCamera> FindCamera(std::string const& serial);
void RemoveCamera(std::string const& serial);
std::vector<SimulatedCamera> Cameras();
// Removes every camera and lifts every failure and limit; an open system stays open.
void Reset();

bool IsSystemOpen();
// The open system, or null: lets a test share the one system the code under test opened.
Arena::ISystem* CurrentSystem();
void FailOpenSystem(std::string const& description);
// Caps every image wait, so that a consumer stopping between frames is quick.
void LimitImageWait(std::chrono::milliseconds limit);

enum class FactoryOperation { Create, Convert };
enum class FactoryFailure { None, Throw, ReturnNull };
void SetFactoryFailure(FactoryOperation operation, FactoryFailure failure, std::string const& description = "");
struct FactoryCreateCall {
  std::size_t dataSize;
  std::size_t width;
  std::size_t height;
  uint64_t pixelFormat;
};
std::vector<FactoryCreateCall> FactoryCreateCalls();
std::size_t LiveFactoryImages();

// For process-level runs: OpenSystem adds the cameras named in ARENA_SIM_CAMERAS that
// are not on the network yet. Entries "ip,serial[,frames per second]", separated by ';'.
constexpr char const* CAMERAS_VARIABLE = "ARENA_SIM_CAMERAS";

}  // namespace ArenaSim
