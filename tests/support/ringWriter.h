#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "utilities/circularBuffer.h"

namespace pelno::test {

// The writer's side of the ring as a socket read does it: stores what fits in
// one piece, mirrors it, moves writeIndex and says how many bytes that was.
inline size_t WriteToRing(pelno::utilities::CircularBuffer<uint8_t>& ring, uint8_t const* bytes, size_t n) {
  n = std::min(n, ring.ContiguousWritableSize());
  if (n == 0) return 0;
  std::memcpy(ring.data + ring.writeIndex, bytes, n);
  ring._PostWrite(n);
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.writeIndex = (ring.writeIndex + n) % ring.capacity;
  return n;
}

}  // namespace pelno::test
