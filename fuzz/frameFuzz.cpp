// Arbitrary bytes through the received-frame constructor, the raw copy and IsValid.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "communication/quorvantaMessage.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/logging.h"

using pelno::communication::QuorvantaMessage;

namespace {

// Traps instead of throwing, so the catch below cannot swallow a failed check and the fuzzer
// records a crash.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

bool SameBytes(QuorvantaMessage const& message, uint8_t const* bytes, size_t length) {
  return message.GetByteLength() == length && std::memcmp(message.GetPData(), bytes, length) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pelno::sdk::SetLogSeverity(pelno::sdk::ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // IsValid must agree with this flag, which is set when bytes 8 and 9 are both 1. The check size
  // > 9 keeps both indices in range.
  bool const fixedBytesSet = size > 9 && data[8] == 1 && data[9] == 1;

  bool accepted = false;
  try {
    QuorvantaMessage received(data, size);
    // Set only once the constructor returns, so the catch can tell a refused input from a throw by
    // a later call.
    accepted = true;
    Require(SameBytes(received, data, size));
    Require(received.GetPayLoadSize() == size - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE);
    Require(received.IsValid() == fixedBytesSet);

    QuorvantaMessage copy(received);
    Require(copy == received);
    // Changing the counter and the ID must leave validity as it was and give bytes that the
    // constructor takes back unchanged.
    copy.SetCounter(static_cast<uint32_t>(size * 2654435761u));
    copy.SetID(received.GetMessageID() ^ 0x5A5A5A5Au);
    Require(copy.IsValid() == fixedBytesSet);
    QuorvantaMessage const again(copy.GetPData(), copy.GetByteLength());
    Require(again == copy);
  } catch (pelno::sdk::Exception const& e) {
    // Only the constructor may throw, and only with code 13.
    Require(!accepted && e.GetType() == 13);
  }

  QuorvantaMessage::Header header;
  bool const headerOk = QuorvantaMessage::ReadHeader(header, data, size);
  // ReadHeader and CheckHeader must agree on every input, including refused ones.
  Require(headerOk == QuorvantaMessage::CheckHeader(data, size));
  (void)QuorvantaMessage::CheckFooter(data, size);

  QuorvantaMessage raw;
  // Below the header-plus-footer size, SetMessage must throw; from that size up it must copy the
  // bytes exactly.
  if (size < QuorvantaMessage::TCP_HEADER_FOOTER_SIZE) {
    bool refused = false;
    try {
      raw.SetMessage(data, size);
    } catch (pelno::sdk::Exception const&) {
      refused = true;
    }
    Require(refused);
    return 0;
  }
  raw.SetMessage(data, size);
  Require(SameBytes(raw, data, size));
  bool const valid = raw.IsValid();
  // Validity is compared only for inputs the constructor accepted.
  if (accepted) Require(valid == fixedBytesSet);
  // After ForceValidity, the bytes must pass IsValid and survive the received-frame constructor
  // unchanged.
  raw.ForceValidity();
  Require(raw.IsValid());
  QuorvantaMessage const repaired(raw.GetPData(), raw.GetByteLength());
  Require(repaired == raw);
  return 0;
}
