#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelno::test {

// How the fake sensor stamps its lines unless told otherwise: line i of frame f
// (both counted from 0) at FAKE_FIRST_FRAME_US + f x frame interval + i x
// FAKE_LINE_INTERVAL_US, so a receiver can tell from a stamp which line it carries.
constexpr uint64_t FAKE_FIRST_FRAME_US = 1'000'000;
constexpr uint64_t FAKE_FRAME_INTERVAL_US = 100'000;
constexpr uint64_t FAKE_LINE_INTERVAL_US = 1'000;

// The frame interval the fake sensor program streams with: a frame with more lines
// than the interval holds takes as long as its lines, so stamps never repeat.
constexpr uint64_t FakeFrameIntervalUs(std::size_t linesPerFrame, uint64_t frameIntervalUs = FAKE_FRAME_INTERVAL_US,
                                       uint64_t lineIntervalUs = FAKE_LINE_INTERVAL_US) {
  return std::max<uint64_t>(frameIntervalUs, linesPerFrame * lineIntervalUs);
}

// The index in the stream of the line the fake sensor program, with linesPerFrame
// lines a frame, stamps stampNs; nullopt for a stamp it does not make.
inline std::optional<uint64_t> FakeLineIndexOfStamp(int64_t stampNs, std::size_t linesPerFrame) {
  constexpr int64_t NS_PER_US = 1000;
  int64_t const frameNs = static_cast<int64_t>(FakeFrameIntervalUs(linesPerFrame)) * NS_PER_US;
  int64_t const lineNs = static_cast<int64_t>(FAKE_LINE_INTERVAL_US) * NS_PER_US;
  int64_t const since = stampNs - static_cast<int64_t>(FAKE_FIRST_FRAME_US) * NS_PER_US;
  if (since < 0) return std::nullopt;
  int64_t const inFrame = since % frameNs;
  if (inFrame % lineNs != 0 || inFrame / lineNs >= static_cast<int64_t>(linesPerFrame)) return std::nullopt;
  return static_cast<uint64_t>(since / frameNs) * linesPerFrame + static_cast<uint64_t>(inFrame / lineNs);
}

}  // namespace pelno::test
