#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

// Per-line metadata, read when the point cloud is deserialized.
struct PointCloudMetaData {
  uint64_t frameTimestampUs = 0;
  uint64_t lineTimestampUs = 0;  // 0 when the sensor did not stamp the line
  uint64_t rawQword43 = 0;
  uint32_t frameNumber = 0;  // shared by all lines of one frame
  uint8_t lineNumber = 0;    // index of the line within its frame
  uint8_t rawByte16 = 0;
  uint32_t rawWord8 = 0;
  uint8_t rawByte18 = 0;
};

// The sensor's inertial record, handed out verbatim (24 bytes in wire order).
struct ImuData {
  std::array<uint8_t, 24> raw{};
};
static_assert(sizeof(ImuData) == 24, "ImuData mirrors 24 payload bytes");

struct OnboardProbes {
  uint32_t rawProbeWord = 0;
  float maxProbeValue = 0.0f;  // the larger of the two probe readings
};

// One scan line of the sensor. Columns are decoded on first access and cached
// until the next Deserialize; each holds GetNrPoints() elements.
//
// Thread safety: the const getters may be called concurrently from several
// threads on one object. Deserialize and Serialize are not const and need
// exclusive access; they also invalidate references returned earlier.
class PELNO_SDK_API IPointCloud {
 public:
  virtual ~IPointCloud();

  // Throw std::runtime_error("This point cloud is empty") before a successful Deserialize.
  virtual std::vector<float> const& GetXMm() const = 0;
  virtual std::vector<float> const& GetYMm() const = 0;
  virtual std::vector<float> const& GetZMm() const = 0;
  virtual std::vector<float> const& GetDistanceMm() const = 0;
  virtual std::vector<float> const& GetReflectivity() const = 0;
  virtual std::vector<uint16_t> const& GetAmbient() const = 0;
  virtual std::vector<float> const& GetConfidence() const = 0;

  virtual size_t GetNrPoints() const = 0;
  virtual PointCloudMetaData const& GetMetaData() const = 0;
  virtual ImuData const& GetImuData() const = 0;
  virtual OnboardProbes const& GetOnboardProbes() const = 0;

  // The bytes as last deserialized (empty for a new object). Edits made through
  // this reference take effect at the next Deserialize(Serialize()).
  virtual std::vector<uint8_t>& Serialize() = 0;
  // Validate, then copy the bytes; a payload that fails validation throws
  // std::runtime_error and leaves the object unchanged.
  virtual void Deserialize(std::vector<uint8_t> const& data) = 0;
  virtual void Deserialize(uint8_t const* data, size_t size) = 0;
};

// An empty point cloud, for clients that hold serialized bytes of their own.
PELNO_SDK_API std::unique_ptr<IPointCloud> CreatePointCloud();

}  // namespace pelno::sdk
