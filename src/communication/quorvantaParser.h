#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "communication/iParser.h"
#include "communication/quorvantaMessage.h"

namespace pelno::communication {

// Finds frames in the receive ring, tests them in place and hands each one to
// onMessage. A frame that is not complete yet is resumed on the next call.
// Relies on the ring's mirror area to see every unread run in one piece: with a
// mirror shorter than capacity - 1, a frame lying across the ring's end waits
// until the connection empties the full ring.
class QuorvantaParser final : public IParser {
 public:
  explicit QuorvantaParser(std::function<void(QuorvantaMessage&)> onMessage);
  ~QuorvantaParser();

  void Parse(pelno::utilities::CircularBuffer<uint8_t>& ring) override;

 private:
  int state;
  std::function<void(QuorvantaMessage&)> onMessage;
};

}  // namespace pelno::communication
