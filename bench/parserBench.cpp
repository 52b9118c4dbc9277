// The parser over a receive ring that holds a stream of point-cloud frames.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "benchSupport.h"
#include "communication/quorvantaParser.h"
#include "utilities/circularBuffer.h"

namespace {

using pelno::bench::Bytes;
using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;

// The receive ring's real sizes: 10 MiB and a 50 MiB mirror area.
constexpr size_t RING_CAPACITY = 0xA00000;
constexpr size_t RING_MIRROR = 0x3200000;

struct Stream {
  Bytes bytes;
  size_t frames = 0;
  size_t points = 0;
};

// The realistic lines over and over, as much as the ring holds at once (8 MiB or so).
Stream const& RingStream() {
  static Stream const stream = [] {
    auto const& lines = pelno::bench::RealisticLines();
    Bytes const once = pelno::bench::FrameStream(lines);
    Stream s;
    while (s.bytes.size() + once.size() < RING_CAPACITY - 1) {
      s.bytes.insert(s.bytes.end(), once.begin(), once.end());
      s.frames += lines.size();
      s.points += pelno::bench::PointCount(lines);
    }
    return s;
  }();
  return stream;
}

// Every iteration parses the whole stream as if one read had just landed it.
void ParseStream(benchmark::State& state) {
  Stream const& stream = RingStream();
  auto ring = std::make_unique<pelno::utilities::CircularBuffer<uint8_t>>(RING_CAPACITY, RING_MIRROR);
  std::memcpy(ring->data, stream.bytes.data(), stream.bytes.size());
  size_t delivered = 0;
  size_t deliveredBytes = 0;
  QuorvantaParser parser([&](QuorvantaMessage& message) {
    ++delivered;
    deliveredBytes += message.GetByteLength();
  });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(ring->mutex);
      ring->readIndex = 0;
      ring->writeIndex = stream.bytes.size();
    }
    parser.Parse(*ring);
  }
  if (delivered != state.iterations() * stream.frames || deliveredBytes != state.iterations() * stream.bytes.size()) {
    state.SkipWithError("the parser lost frames");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stream.frames));
  pelno::bench::SetPointsProcessed(state, stream.points);
}

// Resynchronisation: a ring full of bytes that hold no start sequence.
void ParseGarbage(benchmark::State& state) {
  size_t const bytes = RingStream().bytes.size();
  auto ring = std::make_unique<pelno::utilities::CircularBuffer<uint8_t>>(RING_CAPACITY, RING_MIRROR);
  uint32_t random = 2463534242u;
  for (size_t i = 0; i < bytes; ++i) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    ring->data[i] = static_cast<uint8_t>(random);
  }
  size_t delivered = 0;
  QuorvantaParser parser([&](QuorvantaMessage&) { ++delivered; });
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(ring->mutex);
      ring->readIndex = 0;
      ring->writeIndex = bytes;
    }
    parser.Parse(*ring);
  }
  if (delivered != 0) state.SkipWithError("garbage taken for a frame");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(ParseStream)->Name("Parser/PointCloudStream")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseGarbage)->Name("Parser/Garbage")->Unit(benchmark::kMillisecond);
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Parser", RingStream().bytes.size());

}  // namespace
