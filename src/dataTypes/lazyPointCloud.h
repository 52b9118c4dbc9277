#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pelno/sdk/pointCloud.h"
#include "utilities/bufferPool.h"

namespace pelno::data {

// Keeps the sensor's payload as is and decodes each column with one bulk copy
// the first time it is asked for. The const getters are safe to call from
// several threads at once: a column is decoded under a lock, and once its flag
// is published readers take the cached vector without locking.
class LazyPointCloud : public pelno::sdk::IPointCloud {
 public:
  static constexpr size_t HEADER_SIZE = 265;
  static constexpr uint8_t POINT_TYPE_COMPACT = 0x60;
  static constexpr uint8_t POINT_TYPE_EXTENDED = 0x6F;

  LazyPointCloud() = default;
  // Gives the held bytes back to the pool named by ReturnBufferTo, if any.
  ~LazyPointCloud() override;
  LazyPointCloud(LazyPointCloud const&) = delete;
  LazyPointCloud& operator=(LazyPointCloud const&) = delete;

  std::vector<float> const& GetXMm() const override;
  std::vector<float> const& GetYMm() const override;
  std::vector<float> const& GetZMm() const override;
  std::vector<float> const& GetDistanceMm() const override;
  std::vector<float> const& GetReflectivity() const override;
  std::vector<uint16_t> const& GetAmbient() const override;
  std::vector<float> const& GetConfidence() const override;

  size_t GetNrPoints() const override { return nrPoints; }
  pelno::sdk::PointCloudMetaData const& GetMetaData() const override { return metaData; }
  pelno::sdk::ImuData const& GetImuData() const override;
  pelno::sdk::OnboardProbes const& GetOnboardProbes() const override;

  std::vector<uint8_t>& Serialize() override { return serialized; }
  void Deserialize(std::vector<uint8_t> const& data) override;
  void Deserialize(uint8_t const* data, size_t size) override;

  // Throws std::runtime_error naming the first check that the bytes fail.
  void CheckBufferValidity(uint8_t const* data, size_t const& size) const;

  // Deserialize without a copy: after the same checks, takes over the buffer
  // of `payload`, which gets this point cloud's former one. A payload that
  // fails the checks is left where it is.
  void DeserializeTaking(std::vector<uint8_t>& payload);
  // The held bytes go to `pool` when this point cloud is destroyed.
  void ReturnBufferTo(std::shared_ptr<pelno::utilities::BufferPool> pool);

  // Point clouds are made and dropped one a scan line: the memory of dropped
  // ones is kept for the next (a few at most).
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size) noexcept;

  // Bytes one point takes in the column block for a valid point type.
  static size_t BytesPerPoint(uint8_t pointType) { return pointType == POINT_TYPE_EXTENDED ? 69 : 26; }

 private:
  void InterpretSerializedData();
  void LoadMetaData();
  void LoadPointCloudHeader();

  // Runs load unless the flag is already set; load publishes the flag itself.
  void LoadOnce(std::atomic<bool> const& flag, void (LazyPointCloud::*load)() const) const;
  void LoadXYZData() const;
  void LoadDistanceMMData() const;
  void LoadReflectivityData() const;
  void LoadAmbientData() const;
  void LoadConfidenceData() const;
  void LoadImuData() const;
  void LoadProbesData() const;

  void ThrowIfEmpty() const;
  // The held bytes can be edited through Serialize(); never read past their end.
  void ThrowIfShorterThan(size_t end) const;
  template <typename T>
  void LoadColumn(std::vector<T>& column, size_t offsetPerPoint) const;

  std::vector<uint8_t> serialized;
  std::shared_ptr<pelno::utilities::BufferPool> bufferPool;
  size_t nrPoints = 0;
  uint32_t pointType = 0;

  mutable std::vector<float> xMm;
  mutable std::vector<float> yMm;
  mutable std::vector<float> zMm;
  mutable std::vector<float> distanceMm;
  mutable std::vector<float> reflectivity;
  mutable std::vector<uint16_t> ambient;
  mutable std::vector<float> confidence;

  pelno::sdk::PointCloudMetaData metaData;
  mutable pelno::sdk::ImuData imuData;
  mutable pelno::sdk::OnboardProbes onboardProbes;

  mutable std::atomic<bool> xyzLoaded{false};
  mutable std::atomic<bool> distanceLoaded{false};
  mutable std::atomic<bool> reflectivityLoaded{false};
  mutable std::atomic<bool> ambientLoaded{false};
  mutable std::atomic<bool> confidenceLoaded{false};
  mutable std::atomic<bool> imuLoaded{false};
  mutable std::atomic<bool> probesLoaded{false};

  mutable std::mutex loadMutex;
};

}  // namespace pelno::data
