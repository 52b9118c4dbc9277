#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "large_buffers.hpp"
#include "utilities/sanitizers.h"

namespace {

[[maybe_unused]] long threadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A frame's worth of serialised bytes, written whole, as DDS does with each frame,
// while the writer's history keeps the last few until the readers have them.
[[maybe_unused]] void churnFrames(size_t frames) {
  constexpr size_t FRAME_BYTES = 64 * 1000 * 26 + 64;
  constexpr size_t HISTORY = 10;
  std::deque<std::unique_ptr<uint8_t[]>> history;
  for (size_t i = 0; i < frames; ++i) {
    history.push_back(std::make_unique<uint8_t[]>(FRAME_BYTES));  // zero-filled: every page written
    if (history.size() > HISTORY) history.pop_front();
  }
}

}  // namespace

TEST(LargeBuffers, FramesOfMegabytesReuseTheHeapWithoutPageFaults) {
#if defined(PELNO_ADDRESS_SANITIZER) || defined(PELNO_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizer's allocator takes no glibc settings";
#else
  pelno_ros2::keepLargeBuffersMapped();
  churnFrames(20);  // the heap grows to the history's size once
  long const before = threadMinorFaults();
  churnFrames(200);
  long const faults = threadMinorFaults() - before;
  // Untuned, each frame of 406 pages faults in again; here under one frame's worth in all.
  EXPECT_LT(faults, 400) << "minor page faults while 200 frames came and went";
#endif
}
