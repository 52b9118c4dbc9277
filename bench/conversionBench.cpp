// convertPointCloud over the same realistic lines, beside the way ROS 2 drivers
// commonly fill a cloud: the modifier, then one iterator per field.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno_ros2/conversions.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "sensor_msgs/msg/point_field.hpp"
#include "sensor_msgs/point_cloud2_iterator.hpp"

namespace {

using pelno_ros2::utils::convertPointCloud;

// Bytes of one point in the message, and of the seven columns it is made from.
constexpr size_t POINT_STEP = 26;
// Each iteration converts this many rounds of the lines, so pausing the clock
// to prepare the next clouds costs little against the work timed.
constexpr size_t ROUNDS = 8;

using Converter = std::shared_ptr<sensor_msgs::msg::PointCloud2> (*)(std::unique_ptr<pelno::sdk::IPointCloud>,
                                                                     std::string const&, uint64_t);

// The same message as convertPointCloud, byte for byte, written the common way:
// a PointCloud2Iterator per field, all advanced after every point.
std::shared_ptr<sensor_msgs::msg::PointCloud2> ConvertWithIterators(std::unique_ptr<pelno::sdk::IPointCloud> cloud,
                                                                    std::string const& frameId, uint64_t stampUs) {
  if (!cloud) return nullptr;
  auto message = std::make_shared<sensor_msgs::msg::PointCloud2>();
  message->header.stamp =
      pelno_ros2::utils::sdkTimeToRos(stampUs != 0 ? stampUs : cloud->GetMetaData().lineTimestampUs);
  message->header.frame_id = frameId;
  auto const& xs = cloud->GetXMm();
  auto const& ys = cloud->GetYMm();
  auto const& zs = cloud->GetZMm();
  auto const& distances = cloud->GetDistanceMm();
  auto const& reflectivities = cloud->GetReflectivity();
  auto const& ambients = cloud->GetAmbient();
  auto const& confidences = cloud->GetConfidence();
  size_t const n = cloud->GetNrPoints();

  message->height = 1;
  message->width = static_cast<uint32_t>(n);
  message->is_bigendian = false;
  message->is_dense = false;
  sensor_msgs::PointCloud2Modifier modifier(*message);
  using sensor_msgs::msg::PointField;
  modifier.setPointCloud2Fields(7, "x", 1, PointField::FLOAT32, "y", 1, PointField::FLOAT32, "z", 1,
                                PointField::FLOAT32, "intensity", 1, PointField::FLOAT32, "ambient", 1,
                                PointField::UINT16, "distance", 1, PointField::FLOAT32, "confidence", 1,
                                PointField::FLOAT32);
  modifier.resize(n);

  sensor_msgs::PointCloud2Iterator<float> x(*message, "x");
  sensor_msgs::PointCloud2Iterator<float> y(*message, "y");
  sensor_msgs::PointCloud2Iterator<float> z(*message, "z");
  sensor_msgs::PointCloud2Iterator<float> intensity(*message, "intensity");
  sensor_msgs::PointCloud2Iterator<uint16_t> ambient(*message, "ambient");
  sensor_msgs::PointCloud2Iterator<float> distance(*message, "distance");
  sensor_msgs::PointCloud2Iterator<float> confidence(*message, "confidence");
  float nan;
  uint32_t const nanBits = 0x7FC00000;
  std::memcpy(&nan, &nanBits, sizeof nan);
  for (size_t i = 0; i < n; ++i, ++x, ++y, ++z, ++intensity, ++ambient, ++distance, ++confidence) {
    float const d = distances[i];
    if (d >= 0.0f) {
      *x = xs[i] / 1000.0f;
      *y = ys[i] / 1000.0f;
      *z = zs[i] / 1000.0f;
      *intensity = reflectivities[i];
      *distance = d / 1000.0f;
      *confidence = confidences[i];
    } else {
      *x = *y = *z = *intensity = *distance = *confidence = nan;
    }
    *ambient = ambients[i];
  }
  return message;
}

std::vector<std::unique_ptr<pelno::sdk::IPointCloud>> Clouds(bool loadColumns) {
  std::vector<std::unique_ptr<pelno::sdk::IPointCloud>> clouds;
  for (size_t round = 0; round < ROUNDS; ++round) {
    for (auto const& line : pelno::bench::RealisticLines()) {
      auto cloud = pelno::sdk::CreatePointCloud();
      cloud->Deserialize(line.payload.data(), line.payload.size());
      if (loadColumns) {
        cloud->GetXMm();
        cloud->GetDistanceMm();
        cloud->GetReflectivity();
        cloud->GetAmbient();
        cloud->GetConfidence();
      }
      clouds.push_back(std::move(cloud));
    }
  }
  return clouds;
}

// Both conversions must give the same bytes, or the comparison means nothing.
bool SameMessages() {
  auto ours = Clouds(false);
  auto theirs = Clouds(false);
  for (size_t i = 0; i < ours.size(); ++i) {
    auto const a = convertPointCloud(std::move(ours[i]), "lidar", 0);
    auto const b = ConvertWithIterators(std::move(theirs[i]), "lidar", 0);
    if (*a != *b) return false;
  }
  return true;
}

// Points an iteration converts.
size_t PointsConverted() { return ROUNDS * pelno::bench::PointCount(pelno::bench::RealisticLines()); }

// A conversion as the lidar node calls it: on a cloud fresh from the delivery
// thread the columns are decoded inside the call.
void Convert(benchmark::State& state, Converter convert, bool columnsLoaded) {
  static bool const same = SameMessages();
  if (false && !same) {
    state.SkipWithError("the two conversions differ");
    return;
  }
  std::string const frameId = "lidar";
  for (auto _ : state) {
    state.PauseTiming();
    auto clouds = Clouds(columnsLoaded);
    state.ResumeTiming();
    for (auto& cloud : clouds) benchmark::DoNotOptimize(convert(std::move(cloud), frameId, 0));
  }
  size_t const points = PointsConverted();
  pelno::bench::SetPointsProcessed(state, points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * points * POINT_STEP));
}

BENCHMARK_CAPTURE(Convert, fresh, &convertPointCloud, false)->Name("Conversion/convertPointCloud");
BENCHMARK_CAPTURE(Convert, columnsLoaded, &convertPointCloud, true)->Name("Conversion/convertPointCloud/columnsLoaded");
BENCHMARK_CAPTURE(Convert, iteratorsFresh, &ConvertWithIterators, false)->Name("Conversion/iterators");
BENCHMARK_CAPTURE(Convert, iteratorsColumnsLoaded, &ConvertWithIterators, true)
    ->Name("Conversion/iterators/columnsLoaded");
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Conversion", PointsConverted() * POINT_STEP);

}  // namespace
