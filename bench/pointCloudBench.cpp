// Point-cloud decoding as the delivery thread and a client do it: a new
// LazyPointCloud per line, the payload deserialized into it, every column read.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchSupport.h"
#include "dataTypes/lazyPointCloud.h"

namespace {

// allColumns: then every column, as a client that reads them all.
void Decode(benchmark::State& state, bool allColumns) {
  auto const& lines = pelno::bench::RealisticLines();
  for (auto _ : state) {
    for (auto const& line : lines) {
      auto cloud = std::make_unique<pelno::data::LazyPointCloud>();
      cloud->Deserialize(line.payload.data(), line.payload.size());
      benchmark::DoNotOptimize(cloud->GetNrPoints());
      if (!allColumns) continue;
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

BENCHMARK_CAPTURE(Decode, allColumns, true)->Name("PointCloud/DeserializeAllColumns");
BENCHMARK_CAPTURE(Decode, deserializeOnly, false)->Name("PointCloud/Deserialize");
[[maybe_unused]] bool const withMemcpy =
    pelno::bench::RegisterMemcpy("PointCloud", pelno::bench::PayloadBytes(pelno::bench::RealisticLines()));

}  // namespace
