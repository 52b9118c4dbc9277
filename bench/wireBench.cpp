// Checksum and frame validation over 1 MiB frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "benchSupport.h"
#include "communication/quorvantaMessage.h"
#include "support/frameBuilder.h"

namespace {

using pelno::bench::Bytes;
using pelno::communication::QuorvantaMessage;

constexpr size_t FRAME_BYTES = 1 << 20;

// One valid frame of exactly 1 MiB with a payload of varied bytes.
Bytes const& MiBFrame() {
  static Bytes const frame = [] {
    Bytes payload(FRAME_BYTES - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE);
    uint32_t state = 12345;
    for (auto& byte : payload) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(state >> 24);
    }
    return pelno::test::BuildFrame(0x1000, 1, payload);
  }();
  return frame;
}

void SetFrameBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FRAME_BYTES));
}

void Checksum(benchmark::State& state) {
  Bytes const& frame = MiBFrame();
  for (auto _ : state) benchmark::DoNotOptimize(QuorvantaMessage::ComputeCheckSum(frame.data(), frame.size()));
  SetFrameBytes(state);
}

// The parser's test of a frame in the ring: header, end sequence, footer checksum.
void HeaderAndFooterCheck(benchmark::State& state) {
  Bytes const& frame = MiBFrame();
  for (auto _ : state) {
    bool const valid = QuorvantaMessage::CheckHeader(frame.data(), frame.size()) &&
                       QuorvantaMessage::CheckFooter(frame.data(), frame.size());
    benchmark::DoNotOptimize(valid);
  }
  if (!QuorvantaMessage::CheckFooter(frame.data(), frame.size())) state.SkipWithError("frame not valid");
  SetFrameBytes(state);
}

// The received-frame constructor: every check again, then its one copy.
void ReceivedFrameConstructor(benchmark::State& state) {
  Bytes const& frame = MiBFrame();
  for (auto _ : state) {
    QuorvantaMessage message(frame.data(), frame.size());
    benchmark::DoNotOptimize(message.GetPData());
  }
  SetFrameBytes(state);
}

void IsValid(benchmark::State& state) {
  QuorvantaMessage const message(MiBFrame().data(), MiBFrame().size());
  for (auto _ : state) benchmark::DoNotOptimize(message.IsValid());
  SetFrameBytes(state);
}

// A handler that keeps a frame: copy it into a message that has held one as
// large before, so the copy allocates nothing.
void CopyIntoGrownSlot(benchmark::State& state) {
  QuorvantaMessage const message(MiBFrame().data(), MiBFrame().size());
  QuorvantaMessage slot;
  slot = message;
  for (auto _ : state) {
    slot = message;
    benchmark::DoNotOptimize(slot.GetPData());
  }
  SetFrameBytes(state);
}

BENCHMARK(Checksum)->Name("Frame1MiB/Checksum");
BENCHMARK(HeaderAndFooterCheck)->Name("Frame1MiB/HeaderAndFooterCheck");
BENCHMARK(ReceivedFrameConstructor)->Name("Frame1MiB/ReceivedFrameConstructor");
BENCHMARK(IsValid)->Name("Frame1MiB/IsValid");
BENCHMARK(CopyIntoGrownSlot)->Name("Frame1MiB/CopyIntoGrownSlot");
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Frame1MiB", FRAME_BYTES);

}  // namespace
