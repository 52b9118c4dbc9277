/*
 * Builds benchmark inputs once (serialized point-cloud scan lines with some points marked as no
 * return) and derives from them a back-to-back frame stream, byte and point totals, a points/s
 * counter and a memcpy baseline. RealisticLines builds its vector on the first call and returns
 * that same vector afterwards; the other helpers take it as input.
 */
#include "benchSupport.h"

#include <cstring>

#include "support/frameBuilder.h"
#include "support/pointCloudPayload.h"

namespace pelno::bench {

using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;

namespace {

constexpr uint32_t POINT_CLOUD = 0x1000;

// A fixed-seed generator, so every run measures the same bytes.
uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

std::vector<Line> const& RealisticLines() {
  // A function-local static is initialised once, even with concurrent first callers.
  static std::vector<Line> const built = [] {
    std::vector<Line> lines;
    uint32_t random = 0x9E3779B9u;
    uint32_t lineNumber = 0;
    // Two point types times four sizes give eight lines; lineNumber runs 0 to 7, so timestamps run
    // from 1,000,000 to 1,007,000 µs.
    for (uint8_t type : {PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED}) {
      for (size_t points : {1000, 2000, 3000, 4000}) {
        PointCloudPayload payload;
        payload.pointType = type;
        payload.metaData.frameNumber = 1;
        payload.metaData.lineNumber = static_cast<uint8_t>(lineNumber);
        payload.metaData.lineTimestampUs = 1'000'000 + 1'000 * lineNumber;
        payload.columns = PointCloudColumns::Sequence(points, lineNumber);
        for (float& distance : payload.columns.distanceMm) {
          // A remainder of 0 out of 20 marks about 5 % of points with distance -1.
          if (NextRandom(random) % 20 == 0) distance = -1.0f;
        }
        lines.push_back({type, points, payload.Build()});
        ++lineNumber;
      }
    }
    return lines;
  }();
  return built;
}

Bytes FrameStream(std::vector<Line> const& lines) {
  Bytes stream;
  uint32_t counter = 0;
  for (auto const& line : lines) {
    // Frame counters run 0, 1, 2 in line order.
    Bytes const frame = pelno::test::BuildFrame(POINT_CLOUD, counter++, line.payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

size_t PayloadBytes(std::vector<Line> const& lines) {
  size_t bytes = 0;
  for (auto const& line : lines) bytes += line.payload.size();
  return bytes;
}

size_t PointCount(std::vector<Line> const& lines) {
  size_t points = 0;
  for (auto const& line : lines) points += line.points;
  return points;
}

void SetPointsProcessed(benchmark::State& state, size_t points) {
  // kIsRate divides the total by elapsed seconds: 100 iterations of 10,000 points in 2 s give
  // 500,000 points/s.
  state.counters["points/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(points),
                                                  benchmark::Counter::kIsRate);
}

bool RegisterMemcpy(std::string const& group, size_t bytes) {
  benchmark::RegisterBenchmark((group + "/memcpy").c_str(), [bytes](benchmark::State& state) {
    // Both buffers touched up front, so no page fault lands in the loop.
    Bytes const source(bytes, 0x5A);
    Bytes target(bytes, 0);
    for (auto _ : state) {
      std::memcpy(target.data(), source.data(), bytes);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  });
  return true;
}

}  // namespace pelno::bench
