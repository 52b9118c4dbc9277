// Point-cloud decoding as the delivery thread and a client do it: a new
// LazyPointCloud per line, the payload deserialized into it, every column read.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchSupport.h"
#include "dataTypes/lazyPointCloud.h"

namespace {

using pelno::bench::Line;

std::vector<Line> const& Lines() {
  static std::vector<Line> const lines = pelno::bench::RealisticLines();
  return lines;
}

void DeserializeAllColumns(benchmark::State& state) {
  auto const& lines = Lines();
  for (auto _ : state) {
    for (auto const& line : lines) {
      auto cloud = std::make_unique<pelno::data::LazyPointCloud>();
      cloud->Deserialize(line.payload.data(), line.payload.size());
      benchmark::DoNotOptimize(cloud->GetXMm().data());
      benchmark::DoNotOptimize(cloud->GetYMm().data());
      benchmark::DoNotOptimize(cloud->GetZMm().data());
      benchmark::DoNotOptimize(cloud->GetDistanceMm().data());
      benchmark::DoNotOptimize(cloud->GetReflectivity().data());
      benchmark::DoNotOptimize(cloud->GetAmbient().data());
      benchmark::DoNotOptimize(cloud->GetConfidence().data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pelno::bench::PayloadBytes(lines)));
  pelno::bench::SetPointsProcessed(state, pelno::bench::PointCount(lines));
}

// Deserialization alone: what the delivery thread does before the callback.
void Deserialize(benchmark::State& state) {
  auto const& lines = Lines();
  for (auto _ : state) {
    for (auto const& line : lines) {
      auto cloud = std::make_unique<pelno::data::LazyPointCloud>();
      cloud->Deserialize(line.payload.data(), line.payload.size());
      benchmark::DoNotOptimize(cloud->GetNrPoints());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pelno::bench::PayloadBytes(lines)));
  pelno::bench::SetPointsProcessed(state, pelno::bench::PointCount(lines));
}

BENCHMARK(DeserializeAllColumns)->Name("PointCloud/DeserializeAllColumns");
BENCHMARK(Deserialize)->Name("PointCloud/Deserialize");
[[maybe_unused]] int const registered =
    (pelno::bench::RegisterMemcpy("PointCloud", pelno::bench::PayloadBytes(Lines())), 0);

}  // namespace
