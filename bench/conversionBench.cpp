// convertPointCloud over the same realistic lines.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno_ros2/conversions.hpp"

namespace {

using pelno_ros2::utils::convertPointCloud;

// Bytes of one point in the message, and of the seven columns it is made from.
constexpr size_t POINT_STEP = 26;
// Each iteration converts this many rounds of the lines, so pausing the clock
// to prepare the next clouds costs little against the work timed.
constexpr size_t ROUNDS = 8;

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

// Points an iteration converts.
size_t PointsConverted() { return ROUNDS * pelno::bench::PointCount(pelno::bench::RealisticLines()); }

// convertPointCloud as the lidar node calls it, on a cloud fresh from the
// delivery thread: the columns are decoded inside the call.
void Convert(benchmark::State& state, bool columnsLoaded) {
  std::string const frameId = "lidar";
  for (auto _ : state) {
    state.PauseTiming();
    auto clouds = Clouds(columnsLoaded);
    state.ResumeTiming();
    for (auto& cloud : clouds) benchmark::DoNotOptimize(convertPointCloud(std::move(cloud), frameId, 0));
  }
  size_t const points = PointsConverted();
  pelno::bench::SetPointsProcessed(state, points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * points * POINT_STEP));
}

BENCHMARK_CAPTURE(Convert, fresh, false)->Name("Conversion/convertPointCloud");
BENCHMARK_CAPTURE(Convert, columnsLoaded, true)->Name("Conversion/convertPointCloud/columnsLoaded");
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Conversion", PointsConverted() * POINT_STEP);

}  // namespace
