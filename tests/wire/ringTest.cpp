/*
 * Checks CircularBuffer's index arithmetic by setting readIndex and writeIndex directly under the
 * ring's mutex, writing with WriteToRing and reading data in place. The tests cover the rule that
 * one slot always stays empty, contiguous runs that stop at the end when there is no mirror, and
 * writes near the end that are copied into the mirror area past capacity so a reader can take one
 * unbroken run. The tests also cover sizes the constructor and _PostWrite reject. A final test
 * moves bytes between a writer thread and a reader thread in varying chunk sizes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "pelno/sdk/exception.h"
#include "support/ringWriter.h"
#include "utilities/circularBuffer.h"

using pelno::communication::QuorvantaMessage;
using pelno::test::WriteToRing;
using pelno::utilities::CircularBuffer;

namespace {

template <typename T>
void SetIndices(CircularBuffer<T>& ring, size_t read, size_t write) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.readIndex = read;
  ring.writeIndex = write;
}

// Consumes n elements the way a reader does, wrapping readIndex modulo capacity.
void Advance(CircularBuffer<uint8_t>& ring, size_t n) {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.readIndex = (ring.readIndex + n) % ring.capacity;
}

}  // namespace

TEST(Ring, SizesFollowTheOneEmptySlotRule) {
  struct Case {
    size_t capacity;
    size_t mirror;
  };
  // The mirror sizes vary, including 0, but with the reader at index 0 the expected sizes do not
  // depend on them.
  for (auto const c : {Case{1, 0}, Case{1, 4}, Case{16, 0}, Case{16, 8}, Case{16, 64}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", mirror " << c.mirror);
    CircularBuffer<uint8_t> ring(c.capacity, c.mirror);
    EXPECT_EQ(ring.ContiguousReadableSize(), 0u);
    // An empty ring offers capacity - 1 slots, so a capacity-1 ring offers none.
    EXPECT_EQ(ring.ContiguousWritableSize(), c.capacity - 1);

    std::vector<uint8_t> const fill(c.capacity, 0x5A);
    // Writing capacity bytes lands only capacity - 1, leaving writeIndex one slot behind
    // readIndex.
    EXPECT_EQ(WriteToRing(ring, fill.data(), fill.size()), c.capacity - 1);
    EXPECT_EQ(ring.ContiguousWritableSize(), 0u);
    if (c.capacity > 1) {
      Advance(ring, 1);
      EXPECT_EQ(ring.ContiguousWritableSize(), 1u);
    }
    SetIndices(ring, 0, 0);
    EXPECT_EQ(ring.ContiguousReadableSize(), 0u);
    EXPECT_EQ(ring.ContiguousWritableSize(), c.capacity - 1);
  }
}

TEST(Ring, MessageRingReadsStopAtTheEnd) {
  CircularBuffer<QuorvantaMessage> ring(4);
  // With read 3 and write 1, reading stops at slot 3 because a message ring has no mirror. Writing
  // covers only slot 1, keeping slot 2 empty in front of the reader.
  SetIndices(ring, 3, 1);
  EXPECT_EQ(ring.ContiguousReadableSize(), 1u);
  EXPECT_EQ(ring.ContiguousWritableSize(), 1u);
  SetIndices(ring, 0, 1);
  EXPECT_EQ(ring.ContiguousReadableSize(), 1u);

  // Slots are default-constructed frames and take whole frames by assignment.
  EXPECT_EQ(ring.data[2].GetByteLength(), 32u);
  QuorvantaMessage frame(100, true);
  frame.ForceValidity();
  ring.data[1] = frame;
  EXPECT_TRUE(ring.data[1] == frame);
}

TEST(Ring, WriteAcrossTheEndIsCopiedToTheHead) {
  constexpr size_t C = 64;
  CircularBuffer<uint8_t> ring(C, C);
  // The write starts 10 slots before the end, so 10 bytes fill the tail and 20 wrap to the head,
  // leaving writeIndex at 54 + 30 - 64 = 20.
  SetIndices(ring, C - 10, C - 10);
  std::vector<uint8_t> bytes(30);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(100 + i);

  ASSERT_EQ(WriteToRing(ring, bytes.data(), bytes.size()), 30u);
  EXPECT_EQ(ring.writeIndex, 20u);
  EXPECT_EQ(std::vector<uint8_t>(ring.data, ring.data + 20), std::vector<uint8_t>(bytes.begin() + 10, bytes.end()));
  ASSERT_EQ(ring.ContiguousReadableSize(), 30u);
  // The mirror area past capacity holds a copy of the wrapped bytes, so all 30 bytes can be read
  // in order starting at data + readIndex.
  EXPECT_EQ(std::vector<uint8_t>(ring.data + ring.readIndex, ring.data + ring.readIndex + 30), bytes);
}

TEST(Ring, WriteAtTheHeadIsMirroredWhileTheReaderIsAtTheEnd) {
  constexpr size_t C = 64;
  CircularBuffer<uint8_t> ring(C, C);
  SetIndices(ring, C - 10, C - 10);
  std::vector<uint8_t> const tail(10, 0x11);
  ASSERT_EQ(WriteToRing(ring, tail.data(), tail.size()), 10u);
  // Filling the tail exactly wraps writeIndex to 0 while the reader is still at 54.
  ASSERT_EQ(ring.writeIndex, 0u);

  std::vector<uint8_t> const head = {1, 2, 3, 4, 5};
  ASSERT_EQ(WriteToRing(ring, head.data(), head.size()), 5u);
  // Because the unread run ends at capacity, the head bytes are also copied to data[C..C+5],
  // extending it to 15 bytes.
  EXPECT_EQ(std::vector<uint8_t>(ring.data + C, ring.data + C + 5), head);
  ASSERT_EQ(ring.ContiguousReadableSize(), 15u);
  std::vector<uint8_t> const expected = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 1, 2, 3, 4, 5};
  EXPECT_EQ(std::vector<uint8_t>(ring.data + C - 10, ring.data + C + 5), expected);
}

TEST(Ring, WithoutMirrorRunsStopAtTheEnd) {
  constexpr size_t C = 16;
  CircularBuffer<uint8_t> ring(C);
  // Without a mirror, writing stops at index 16 and offers 4 slots, even though slots 0 to 6 are
  // also free.
  SetIndices(ring, 8, 12);
  EXPECT_EQ(ring.ContiguousWritableSize(), 4u);
  SetIndices(ring, 12, 4);
  EXPECT_EQ(ring.ContiguousReadableSize(), 4u);
  // Writing from 4 stops at 10, leaving slot 11 empty in front of readIndex 12.
  EXPECT_EQ(ring.ContiguousWritableSize(), 7u);
}

TEST(Ring, RefusesSizesThatBreakTheIndexArithmetic) {
  EXPECT_THROW(CircularBuffer<uint8_t>(0), pelno::sdk::Exception);
  EXPECT_THROW(CircularBuffer<uint8_t>(16, SIZE_MAX), pelno::sdk::Exception);

  CircularBuffer<uint8_t> ring(16, 16);
  SetIndices(ring, 0, 10);
  // Advancing writeIndex from 10 by 6 would reach 16, which wraps to 0 and equals readIndex, so a
  // full ring would look empty. Advancing by 5 reaches 15, the last allowed slot.
  EXPECT_THROW(ring._PostWrite(6), pelno::sdk::Exception);
  EXPECT_NO_THROW(ring._PostWrite(5));
}

// One writer and one reader thread move 200,000 bytes through a small mirrored
// ring; the reader sees every byte once and in order, also across the ring's end.
TEST(Ring, WriterAndReaderThreadsAgree) {
  constexpr size_t TOTAL = 200000;
  CircularBuffer<uint8_t> ring(97, 97);
  std::vector<uint8_t> source(TOTAL);
  for (size_t i = 0; i < TOTAL; ++i) source[i] = static_cast<uint8_t>(i * 7 + i / 251);

  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread writer([&] {
    size_t written = 0;
    size_t chunk = 1;
    while (written < TOTAL && std::chrono::steady_clock::now() < deadline) {
      written += WriteToRing(ring, source.data() + written, std::min(chunk, TOTAL - written));
      // Chunk sizes cycle from 1 to 61 on the writer and 1 to 53 on the reader, so the ends of
      // writes and reads keep landing at different offsets of the 97-slot ring.
      chunk = chunk % 61 + 1;
      std::this_thread::yield();
    }
  });
  std::vector<uint8_t> received;
  received.reserve(TOTAL);
  size_t chunk = 1;
  while (received.size() < TOTAL && std::chrono::steady_clock::now() < deadline) {
    size_t const n = std::min(ring.ContiguousReadableSize(), chunk);
    // The reader reads in place from data + readIndex. The mirror makes a run that crosses the end
    // arrive in order.
    uint8_t const* p = ring.data + ring.readIndex;
    received.insert(received.end(), p, p + n);
    Advance(ring, n);
    chunk = chunk % 53 + 1;
    std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(received, source);
}
