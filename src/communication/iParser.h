#pragma once

#include <cstdint>

#include "utilities/circularBuffer.h"

namespace pelno::communication {

// Cuts frames out of the bytes that have landed in a receive ring.
class IParser {
 public:
  virtual void Parse(pelno::utilities::CircularBuffer<uint8_t>& ring) = 0;

 protected:
  // Owners hold the concrete type (a shared_ptr made from it), never delete through this interface.
  ~IParser() = default;
};

}  // namespace pelno::communication
