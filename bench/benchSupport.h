#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelno::bench {

using Bytes = std::vector<uint8_t>;

// One scan line as the sensor sends it: the serialized point cloud.
struct Line {
  uint8_t pointType;
  size_t points;
  Bytes payload;
};

// Scan lines of 1,000 to 4,000 points in both point types, built once. About
// one point in twenty has no return (a negative distance), as in a real scene.
std::vector<Line> const& RealisticLines();

// The lines as one stream of data frames, back to back, as they cross the wire.
Bytes FrameStream(std::vector<Line> const& lines);

// Payload bytes of all lines together.
size_t PayloadBytes(std::vector<Line> const& lines);
size_t PointCount(std::vector<Line> const& lines);

// Reports points/s for `points` points an iteration.
void SetPointsProcessed(benchmark::State& state, size_t points);

// Registers "<group>/memcpy": a plain memcpy of `bytes` bytes an iteration, the
// yardstick for every benchmark of the group, so each figure also reads as a
// fraction of what the machine can move. Returns true, so that it can
// initialise a namespace-scope constant.
bool RegisterMemcpy(std::string const& group, size_t bytes);

}  // namespace pelno::bench
