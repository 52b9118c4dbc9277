// Arbitrary byte streams, cut into arbitrary chunks, through a receive ring and the parser.
//
// Input: 8 control bytes, then the stream.
//   0     ring capacity (2 + 5 * value; a one-slot ring never takes a byte)
//   1     mirror size: capacity - 1 plus a multiple of half the capacity
//   2     where the chunked run starts in the ring
//   3..6  seed of the chunk sizes
//   7     largest chunk - 1
// The stream is parsed twice: in random chunks from a random start, and in
// chunks as large as the ring allows from slot 0. Both runs must deliver the
// same frames unless a run had to empty a full ring.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "communication/quorvantaParser.h"
#include "pelno/sdk/logging.h"
#include "support/ringWriter.h"
#include "utilities/circularBuffer.h"

using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::utilities::CircularBuffer;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t CONTROL_SIZE = 8;

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

struct Run {
  std::vector<Bytes> frames;
  size_t resets = 0;
};

class ChunkSizes {
 public:
  ChunkSizes(uint32_t seed, size_t largest) : state(seed | 1u), largest(largest) {}
  size_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % largest;
  }

 private:
  uint32_t state;
  size_t largest;
};

Run Parse(Bytes const& stream, size_t capacity, size_t mirror, size_t start, ChunkSizes* chunks) {
  CircularBuffer<uint8_t> ring(capacity, mirror);
  ring.readIndex = ring.writeIndex = start;
  Run run;
  QuorvantaParser parser([&](QuorvantaMessage& message) {
    Require(message.GetByteLength() <= capacity - 1);
    Bytes frame(message.GetPData(), message.GetPData() + message.GetByteLength());
    // Every delivered frame is a run of consecutive stream bytes.
    Require(std::search(stream.begin(), stream.end(), frame.begin(), frame.end()) != stream.end());
    run.frames.push_back(std::move(frame));
  });

  size_t done = 0;
  while (done < stream.size()) {
    size_t const wanted = stream.size() - done;
    size_t const landed = pelno::test::WriteToRing(ring, stream.data() + done,
                                                   chunks != nullptr ? std::min(wanted, chunks->Next()) : wanted);
    if (landed == 0) {
      // What the connection does with a full ring: forget its contents.
      std::lock_guard<std::mutex> lock(ring.mutex);
      ring.readIndex = ring.writeIndex = 0;
      ++run.resets;
      continue;
    }
    done += landed;
    parser.Parse(ring);
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelno::sdk::SetLogSeverity(pelno::sdk::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < CONTROL_SIZE) return 0;
  size_t const capacity = 2 + 5 * static_cast<size_t>(data[0]);
  size_t const mirror = capacity - 1 + (data[1] % 4) * (capacity / 2);
  size_t const start = data[2] * 7 % capacity;
  uint32_t seed;
  std::memcpy(&seed, data + 3, sizeof(seed));
  ChunkSizes chunks(seed, 1 + static_cast<size_t>(data[7]));
  Bytes const stream(data + CONTROL_SIZE, data + size);

  Run const chunked = Parse(stream, capacity, mirror, start, &chunks);
  Run const whole = Parse(stream, capacity, mirror, 0, nullptr);
  if (chunked.resets == 0 && whole.resets == 0) Require(chunked.frames == whole.frames);
  return 0;
}
