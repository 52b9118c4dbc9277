/*
 * A point cloud that keeps the message bytes it was given and decodes each column only when a
 * getter first asks for it. Deserialize and DeserializeTaking validate the header, store the
 * bytes, clear every load flag, and read the metadata fields plus the point count and type at
 * once. Each getter passes its flag and loader to LoadOnce, which runs the loader at most once per
 * deserialization under loadMutex. Every column is copied directly out of the stored buffer. Freed
 * objects of exactly this class's size are kept in a small process-wide stash for reuse, except
 * under the address sanitizer. The destructor gives the stored buffer to a pool if ReturnBufferTo
 * set one.
 */
#include "dataTypes/lazyPointCloud.h"

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "utilities/sanitizers.h"

namespace pelno::sdk {

IPointCloud::~IPointCloud() = default;

std::unique_ptr<IPointCloud> CreatePointCloud() { return std::make_unique<pelno::data::LazyPointCloud>(); }

}  // namespace pelno::sdk

namespace pelno::data {

// Columns are copied straight from the wire, which carries little-endian IEEE floats.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "columns are bulk-copied: the target must be little-endian");
// Columns are memcpy'd into float vectors, so the wire bytes must already be in this float layout.
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4, "columns hold IEEE 754 single floats");

namespace {

// The metadata version is at byte 3 and the metadata ends at byte 255, where the point data
// version byte sits. The 4-byte point count is at 256 and the point type byte at 264.
constexpr size_t METADATA_VERSION_OFFSET = 3;
constexpr uint8_t METADATA_VERSION = 16;
constexpr size_t METADATA_END = 255;
constexpr size_t POINT_DATA_VERSION_OFFSET = 255;
constexpr uint8_t POINT_DATA_VERSION = 1;
constexpr size_t NR_POINTS_OFFSET = 256;
constexpr size_t POINT_TYPE_OFFSET = 264;
constexpr size_t IMU_OFFSET = 141;
constexpr size_t FIRST_PROBE_OFFSET = 63;
constexpr size_t SECOND_PROBE_OFFSET = 71;
constexpr size_t PROBE_WORD_OFFSET = 79;

// Column starts in bytes per point from the start of the column block.
constexpr size_t DISTANCE_COLUMN = 0;
constexpr size_t X_COLUMN = 4;
constexpr size_t Y_COLUMN = 8;
constexpr size_t Z_COLUMN = 12;
constexpr size_t REFLECTIVITY_COLUMN = 16;

// memcpy avoids unaligned reads and uses host byte order, which the static_assert above fixes as
// little-endian.
template <typename T>
T Read(uint8_t const* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof(T));
  return value;
}

#if defined(PELNO_ADDRESS_SANITIZER)
constexpr bool KEEP_MEMORY = false;  // a reused block would hide a use after free from the sanitizer
#else
constexpr bool KEEP_MEMORY = true;
#endif

// Blocks of dropped point clouds. Trivially destructible, so a point cloud
// dropped while the process exits still finds it; what it holds then is left
// to the system.
struct KeptBlocks {
  // At most 16 blocks are kept; a delete that finds the stash full goes to the global operator
  // delete.
  static constexpr size_t LIMIT = 16;
  std::mutex mutex;
  std::array<void*, LIMIT> blocks;
  size_t count;
};
// std::mutex has a constexpr constructor and the rest is zeroed, so the stash is empty before any
// dynamic initialisation runs.
KeptBlocks kept{};
static_assert(std::is_trivially_destructible<KeptBlocks>::value, "used by point clouds dropped at exit");

}  // namespace

void* LazyPointCloud::operator new(size_t size) {
  // Only allocations of exactly this class's size are served from the stash, so a larger derived
  // object goes to the global operator new.
  if (KEEP_MEMORY && size == sizeof(LazyPointCloud)) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    // Last in, first out: the most recently freed block is reused first.
    if (kept.count > 0) return kept.blocks[--kept.count];
  }
  return ::operator new(size);
}

void LazyPointCloud::operator delete(void* memory, size_t size) noexcept {
  if (memory == nullptr) return;
  // Only a block of exactly this class's size is stashed, matching the check in operator new.
  if (KEEP_MEMORY && size == sizeof(LazyPointCloud)) {
    std::lock_guard<std::mutex> lock(kept.mutex);
    if (kept.count < KeptBlocks::LIMIT) {
      kept.blocks[kept.count++] = memory;
      return;
    }
  }
  ::operator delete(memory);
}

LazyPointCloud::~LazyPointCloud() {
  // Only the serialized buffer goes to the pool; the decoded columns are freed normally.
  if (bufferPool) bufferPool->Give(std::move(serialized));
}

void LazyPointCloud::DeserializeTaking(std::vector<uint8_t>& payload) {
  CheckBufferValidity(payload.data(), payload.size());
  // After a successful check, the caller gets the previous buffer back in `payload`. A failed
  // check throws before anything is swapped.
  serialized.swap(payload);
  InterpretSerializedData();
}

void LazyPointCloud::ReturnBufferTo(std::shared_ptr<pelno::utilities::BufferPool> pool) { bufferPool = std::move(pool); }

void LazyPointCloud::LoadOnce(std::atomic<bool> const& flag, void (LazyPointCloud::*load)() const) const {
  // This acquire load pairs with the loader's release store, so a caller that sees true also sees
  // the filled column. The second check under the lock lets only one racing thread load. If the
  // loader throws, the flag stays false and the next call tries again.
  if (flag.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> const lock(loadMutex);
  if (!flag.load(std::memory_order_relaxed)) (this->*load)();
}

template <typename T>
void LazyPointCloud::LoadColumn(std::vector<T>& column, size_t offsetPerPoint) const {
  // Each column holds nrPoints entries in a row. For example, with 1000 points the Y column starts
  // at HEADER_SIZE + 8000 and is 4000 bytes long.
  size_t const start = HEADER_SIZE + offsetPerPoint * nrPoints;
  size_t const length = sizeof(T) * nrPoints;
  ThrowIfShorterThan(start + length);
  column.resize(nrPoints);
  if (length > 0) std::memcpy(column.data(), serialized.data() + start, length);
}

std::vector<float> const& LazyPointCloud::GetXMm() const {
  LoadOnce(xyzLoaded, &LazyPointCloud::LoadXYZData);
  return xMm;
}

std::vector<float> const& LazyPointCloud::GetYMm() const {
  LoadOnce(xyzLoaded, &LazyPointCloud::LoadXYZData);
  return yMm;
}

std::vector<float> const& LazyPointCloud::GetZMm() const {
  LoadOnce(xyzLoaded, &LazyPointCloud::LoadXYZData);
  return zMm;
}

std::vector<float> const& LazyPointCloud::GetDistanceMm() const {
  LoadOnce(distanceLoaded, &LazyPointCloud::LoadDistanceMMData);
  return distanceMm;
}

std::vector<float> const& LazyPointCloud::GetReflectivity() const {
  LoadOnce(reflectivityLoaded, &LazyPointCloud::LoadReflectivityData);
  return reflectivity;
}

std::vector<uint16_t> const& LazyPointCloud::GetAmbient() const {
  LoadOnce(ambientLoaded, &LazyPointCloud::LoadAmbientData);
  return ambient;
}

std::vector<float> const& LazyPointCloud::GetConfidence() const {
  LoadOnce(confidenceLoaded, &LazyPointCloud::LoadConfidenceData);
  return confidence;
}

pelno::sdk::ImuData const& LazyPointCloud::GetImuData() const {
  LoadOnce(imuLoaded, &LazyPointCloud::LoadImuData);
  return imuData;
}

pelno::sdk::OnboardProbes const& LazyPointCloud::GetOnboardProbes() const {
  LoadOnce(probesLoaded, &LazyPointCloud::LoadProbesData);
  return onboardProbes;
}

void LazyPointCloud::Deserialize(std::vector<uint8_t> const& data) {
  CheckBufferValidity(data.data(), data.size());
  // Passing our own buffer skips the copy and only reinterprets it.
  if (&data != &serialized) serialized = data;
  InterpretSerializedData();
}

void LazyPointCloud::Deserialize(uint8_t const* data, size_t size) {
  CheckBufferValidity(data, size);
  // The bytes may be a part of our own buffer (handed out by Serialize()).
  std::less<uint8_t const*> const before;
  // std::less orders any two pointers, so the test is defined even for a pointer outside our
  // buffer.
  bool const aliased = !serialized.empty() && !before(data, serialized.data()) &&
                       before(data, serialized.data() + serialized.size());
  if (aliased) {
    // memmove, because the source and destination can overlap.
    std::memmove(serialized.data(), data, size);
    serialized.resize(size);
  } else {
    // assign copies straight in; resize would first zero what the copy overwrites.
    serialized.assign(data, data + size);
  }
  InterpretSerializedData();
}

void LazyPointCloud::CheckBufferValidity(uint8_t const* data, size_t const& size) const {
  // Checks run in order, so each one reads only bytes that an earlier check has shown to exist.
  if (size == 0 || data == nullptr) throw std::runtime_error("The provided data was empty.");
  if (size < METADATA_VERSION_OFFSET + 1) throw std::runtime_error("Message is too small to contain version data.");
  if (data[METADATA_VERSION_OFFSET] != METADATA_VERSION) throw std::runtime_error("Incorrect metadata version number");
  if (size < METADATA_END) {
    throw std::runtime_error("The message is too small for a valid metadata message of the provided version.");
  }
  if (size < HEADER_SIZE) throw std::runtime_error("The message is too small for a valid point cloud message.");
  if (data[POINT_DATA_VERSION_OFFSET] != POINT_DATA_VERSION) {
    throw std::runtime_error("Unsupported point cloud data version.");
  }
  uint8_t const type = data[POINT_TYPE_OFFSET];
  if (type != POINT_TYPE_COMPACT && type != POINT_TYPE_EXTENDED) {
    throw std::runtime_error("Unsupported point cloud data type.");
  }
  // Computed in 64 bits, so a count near 2^32 times the bytes per point does not wrap even where
  // size_t is 32 bits.
  uint64_t const needed = HEADER_SIZE + uint64_t{Read<uint32_t>(data, NR_POINTS_OFFSET)} * BytesPerPoint(type);
  if (size < needed) throw std::runtime_error("Insufficient data for point cloud message.");
}

void LazyPointCloud::InterpretSerializedData() {
  for (auto* flag : {&xyzLoaded, &distanceLoaded, &reflectivityLoaded, &ambientLoaded, &confidenceLoaded, &imuLoaded,
                     &probesLoaded}) {
    // Getters reload from the new bytes; the columns keep their old contents until then.
    flag->store(false, std::memory_order_relaxed);
  }
  LoadMetaData();
  LoadPointCloudHeader();
}

void LazyPointCloud::LoadMetaData() {
  // Every offset read here lies below METADATA_END, which CheckBufferValidity guaranteed.
  uint8_t const* bytes = serialized.data();
  metaData.frameTimestampUs = Read<uint64_t>(bytes, 19);
  metaData.lineTimestampUs = Read<uint64_t>(bytes, 27);
  metaData.rawQword43 = Read<uint64_t>(bytes, 43);
  metaData.frameNumber = Read<uint32_t>(bytes, 12);
  metaData.lineNumber = bytes[17];
  metaData.rawByte16 = bytes[16];
  metaData.rawWord8 = Read<uint32_t>(bytes, 8);
  metaData.rawByte18 = bytes[18];
}

void LazyPointCloud::LoadPointCloudHeader() {
  nrPoints = Read<uint32_t>(serialized.data(), NR_POINTS_OFFSET);
  pointType = serialized[POINT_TYPE_OFFSET];
}

void LazyPointCloud::LoadXYZData() const {
  ThrowIfEmpty();
  LoadColumn(xMm, X_COLUMN);
  LoadColumn(yMm, Y_COLUMN);
  LoadColumn(zMm, Z_COLUMN);
  xyzLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadDistanceMMData() const {
  ThrowIfEmpty();
  LoadColumn(distanceMm, DISTANCE_COLUMN);
  distanceLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadReflectivityData() const {
  ThrowIfEmpty();
  LoadColumn(reflectivity, REFLECTIVITY_COLUMN);
  reflectivityLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadAmbientData() const {
  ThrowIfEmpty();
  // The ambient column's offset depends on the point type.
  LoadColumn(ambient, pointType == POINT_TYPE_EXTENDED ? 23 : 20);
  ambientLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadConfidenceData() const {
  ThrowIfEmpty();
  // Like ambient, the confidence column's offset depends on the point type.
  LoadColumn(confidence, pointType == POINT_TYPE_EXTENDED ? 25 : 22);
  confidenceLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadImuData() const {
  ThrowIfEmpty();
  ThrowIfShorterThan(IMU_OFFSET + sizeof(imuData.raw));
  // The IMU block is copied as raw bytes, without decoding.
  std::memcpy(imuData.raw.data(), serialized.data() + IMU_OFFSET, sizeof(imuData.raw));
  imuLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::LoadProbesData() const {
  ThrowIfEmpty();
  ThrowIfShorterThan(PROBE_WORD_OFFSET + sizeof(uint32_t));
  uint8_t const* bytes = serialized.data();
  // Both probe readings come from the metadata region, which the length check above covers.
  float const first = Read<float>(bytes, FIRST_PROBE_OFFSET);
  float const second = Read<float>(bytes, SECOND_PROBE_OFFSET);
  onboardProbes.rawProbeWord = Read<uint32_t>(bytes, PROBE_WORD_OFFSET);
  // A NaN on either side yields the second reading.
  onboardProbes.maxProbeValue = first > second ? first : second;
  probesLoaded.store(true, std::memory_order_release);
}

void LazyPointCloud::ThrowIfEmpty() const {
  // Only a point cloud that has never been deserialized reaches this, because every successful
  // Deserialize stores at least a full header.
  if (serialized.empty()) throw std::runtime_error("This point cloud is empty");
}

void LazyPointCloud::ThrowIfShorterThan(size_t end) const {
  if (serialized.size() < end) throw std::runtime_error("Insufficient data for point cloud message.");
}

}  // namespace pelno::data
