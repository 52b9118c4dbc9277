#include "communication/quorvantaParser.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "utilities/logging.h"

namespace pelno::communication {

using pelno::sdk::Severity;
using pelno::utilities::CircularBuffer;

namespace {

constexpr int SEEKING_START = 0;
constexpr int START_FOUND = 1;
constexpr int HEADER_VALID = 2;
constexpr int FRAME_COMPLETE = 3;

constexpr size_t HEADER_SIZE = sizeof(QuorvantaMessage::Header);

void Consume(CircularBuffer<uint8_t>& ring, size_t n) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.readIndex = (ring.readIndex + n) % ring.capacity;
}

// How many of the n bytes at p (which do not begin with a start sequence, n > 8)
// dropping them one at a time would drop: up to the next start sequence, or
// until 8 bytes are left to wait for more. Garbage then costs one index move
// instead of a round of the loop, with its locks, per byte.
size_t SkippableBytes(uint8_t const* p, size_t n) {
  constexpr size_t START_LENGTH = QuorvantaMessage::START_SEQUENCE.size();
  uint8_t const startByte = QuorvantaMessage::START_SEQUENCE[0];
  size_t const last = n - START_LENGTH;
  for (size_t k = 1; k <= last; ++k) {
    auto const* candidate = static_cast<uint8_t const*>(std::memchr(p + k, startByte, last - k + 1));
    if (candidate == nullptr) break;
    k = static_cast<size_t>(candidate - p);
    if (QuorvantaMessage::CheckStartSequence(candidate, n - k)) return k;
  }
  return last;
}

}  // namespace

QuorvantaParser::QuorvantaParser(std::function<void(QuorvantaMessage&)> callback)
    : state(SEEKING_START), onMessage(std::move(callback)) {}

QuorvantaParser::~QuorvantaParser() = default;

void QuorvantaParser::Parse(CircularBuffer<uint8_t>& ring) {
  for (;;) {
    // Thanks to the mirror area the readable bytes are contiguous even across the ring's end.
    auto const [p, n] = ring.ContiguousReadableRun();
    if (n == 0) return;
    // A header tested in this round needs no second test; one resumed from an
    // earlier call is tested again, as the ring may have been emptied since.
    bool headerTested = false;

    if (state == SEEKING_START) {
      if (!QuorvantaMessage::CheckStartSequence(p, n)) {
        if (n <= QuorvantaMessage::START_SEQUENCE.size()) return;
        Consume(ring, SkippableBytes(p, n));
        continue;
      }
      state = START_FOUND;
    }

    if (state == START_FOUND) {
      if (!QuorvantaMessage::CheckHeader(p, n)) {
        if (n <= HEADER_SIZE) return;
        PELNO_LOG_AT_LINE(Severity::DEBUG, L"TCPConnection: Found start sequence with illegal header.", 61);
        state = SEEKING_START;
        Consume(ring, 1);
        continue;
      }
      state = HEADER_VALID;
      headerTested = true;
    }

    // A header that no longer passes (the ring was emptied meanwhile) keeps payloadSize 0.
    QuorvantaMessage::Header header;
    if (headerTested) {
      std::memcpy(&header, p, sizeof header);
    } else {
      QuorvantaMessage::ReadHeader(header, p, n);
    }
    size_t const length = QuorvantaMessage::GetMessageSize(header);
    // Tested before any waiting: a frame that can never fit would otherwise stall the ring.
    if (length > ring.capacity - 1) {
      PELNO_LOG_AT_LINE(Severity::INFO, L"TCPConnection: Found header with a to large message size.", 83);
      state = SEEKING_START;
      Consume(ring, 1);
      continue;
    }
    if (n < length) return;
    if (!QuorvantaMessage::CheckFooter(p, length)) {
      PELNO_LOG_AT_LINE(Severity::DEBUG, L"TCPConnection: Found header with illegal footer.", 100);
      state = SEEKING_START;
      Consume(ring, 1);
      continue;
    }
    state = FRAME_COMPLETE;

    if (onMessage) {
      try {
        // Tested once, here: the message borrows the frame's bytes in the ring for the call.
        QuorvantaMessage message(QuorvantaMessage::Borrowed{}, p, length);
        onMessage(message);
      } catch (...) {
        // The length is not kept, so a later call starts over at the frame's first byte
        // and tests it again instead of delivering a frame it knows only half of.
        state = SEEKING_START;
        throw;
      }
    } else {
      PELNO_LOG_AT_LINE(Severity::DEBUG,
                        L"TCPConnection: recieved message. ID = " + std::to_wstring(header.messageId) +
                            L", counter = " + std::to_wstring(header.counter) + L", size = " +
                            std::to_wstring(header.payloadSize),
                        126);
    }
    Consume(ring, length);
    state = SEEKING_START;
  }
}

}  // namespace pelno::communication
