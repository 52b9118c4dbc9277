/*
 * Runs bytes through a mirrored receive ring and QuorvantaParser from start to finish. Bytes are
 * written into the ring in socket-sized chunks, and Parse runs after each chunk, so frames are cut
 * out while later bytes are still arriving. Completed frames come back through the parser's
 * callback. The first test checks that a separate thread receives a frame that wraps across the
 * ring's end, byte for byte. The second checks that a header announcing a too-large payload is
 * rejected and logged without waiting for any payload bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/quorvantaParser.h"
#include "pelno/sdk/logging.h"
#include "support/frameBuilder.h"
#include "support/logCapture.h"
#include "support/ringWriter.h"
#include "utilities/circularBuffer.h"

using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::test::WriteToRing;
using pelno::utilities::CircularBuffer;
using Bytes = std::vector<uint8_t>;

namespace {

// The receive ring as the TCP connection builds it.
constexpr size_t RECEIVE_CAPACITY = 10485760;
constexpr size_t RECEIVE_MIRROR = 52428800;
constexpr uint32_t DATA_MESSAGE_ID = 4096;

}  // namespace

// Socket reads land in the receive ring, the parser cuts out data frames (the
// largest one the ring allows, lying across its end), and a callback copies them
// into a queue of message slots that a delivery thread empties.
TEST(ReceivePath, DataFramesReachTheDeliveryThreadIntact) {
  CircularBuffer<uint8_t> ring(RECEIVE_CAPACITY, RECEIVE_MIRROR);
  {
    std::lock_guard<std::mutex> lock(ring.mutex);
    // Starting both indices 1000 bytes before the end makes the largest frame run across the end
    // of the ring and continue at its head.
    ring.readIndex = ring.writeIndex = RECEIVE_CAPACITY - 1000;
  }
  // The frame gets capacity - 1 bytes in total, the most a ring that keeps one slot empty can
  // hold.
  Bytes payload(RECEIVE_CAPACITY - 1 - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i ^ (i >> 9));
  Bytes const largest = pelno::test::BuildFrame(DATA_MESSAGE_ID, 1, payload);
  Bytes const small = pelno::test::BuildFrame(DATA_MESSAGE_ID, 2, {1, 2, 3});

  // Four slots is enough because the test expects only two frames.
  CircularBuffer<QuorvantaMessage> queue(4);
  std::mutex wakeMutex;
  std::condition_variable wake;
  QuorvantaParser parser([&](QuorvantaMessage& message) {
    ASSERT_GT(queue.ContiguousWritableSize(), 0u);
    queue.data[queue.writeIndex] = message;
    queue._PostWrite(1);
    {
      std::lock_guard<std::mutex> lock(queue.mutex);
      queue.writeIndex = (queue.writeIndex + 1) % queue.capacity;
    }
    std::lock_guard<std::mutex> lock(wakeMutex);
    wake.notify_one();
  });

  std::vector<Bytes> delivered;
  std::thread delivery([&] {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (delivered.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      if (queue.ContiguousReadableSize() == 0) {
        std::unique_lock<std::mutex> lock(wakeMutex);
        // The predicate and the 100 ms timeout mean a notification sent before this thread waits
        // cannot stall it. It simply rechecks the queue.
        wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return queue.ContiguousReadableSize() > 0; });
        continue;
      }
      QuorvantaMessage const& slot = queue.data[queue.readIndex];
      delivered.emplace_back(slot.GetPData(), slot.GetPData() + slot.GetByteLength());
      std::lock_guard<std::mutex> lock(queue.mutex);
      queue.readIndex = (queue.readIndex + 1) % queue.capacity;
    }
  });

  Bytes stream = largest;
  stream.insert(stream.end(), small.begin(), small.end());
  constexpr size_t SOCKET_READ = 65536;
  size_t done = 0;
  while (done < stream.size()) {
    size_t const landed = WriteToRing(ring, stream.data() + done, std::min(SOCKET_READ, stream.size() - done));
    // If nothing lands, the ring is full and Parse freed no space. Without this break the loop
    // would never end.
    if (landed == 0) {
      ADD_FAILURE() << "the parser left the ring full";
      break;
    }
    done += landed;
    parser.Parse(ring);
  }
  delivery.join();

  ASSERT_EQ(delivered.size(), 2u);
  // EXPECT_TRUE on == is used so that a mismatch does not make gtest print two multi-megabyte
  // vectors.
  EXPECT_TRUE(delivered[0] == largest);
  EXPECT_EQ(delivered[1], small);
  // An empty ring shows the parser consumed both frames completely.
  EXPECT_EQ(ring.ContiguousReadableSize(), 0u);
}

TEST(ReceivePath, HeaderOfAnOversizedFrameIsRejectedAtOnce) {
  // DEBUG severity lets the INFO rejection message through to the capture.
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  pelno::test::LogCapture capture;
  CircularBuffer<uint8_t> ring(RECEIVE_CAPACITY, RECEIVE_MIRROR);
  // A null callback is enough because no frame may be delivered here.
  QuorvantaParser parser(nullptr);
  // Only the header is built: it announces a payload one byte too large for the ring.
  Bytes header = pelno::test::BuildFrame(DATA_MESSAGE_ID, 1, {});
  header.resize(23);
  // This payload is one byte more than the largest one in the test above, so the announced frame
  // would need the ring's full capacity.
  uint32_t const payloadSize = RECEIVE_CAPACITY - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE;
  // Bytes 18 to 21 carry the announced payload size. Byte 22 is recomputed with ByteSum over bytes
  // 0 to 21 so the header still passes its check.
  std::memcpy(header.data() + 18, &payloadSize, sizeof(payloadSize));
  header[22] = pelno::test::ByteSum(header, 0, 22);

  ASSERT_EQ(WriteToRing(ring, header.data(), header.size()), header.size());
  parser.Parse(ring);
  EXPECT_EQ(capture.Count(pelno::sdk::INFO, L"TCPConnection: Found header with a to large message size."), 1u);
}
