/*
 * Drives QuorvantaParser over a CircularBuffer the way a socket reader would. Bytes are written
 * into the ring, with wrapping, by WriteToRing, and then Parse is called once. The parser delivers
 * each complete, consistent frame to its callback, moves the ring's read index past what it has
 * settled, and leaves bytes that could still begin a frame for the next call. Corrupt headers,
 * footers and impossible lengths are logged and skipped. The tests check the delivered frames, the
 * read index, the log lines seen by LogCapture, and that the callback's message behaves as a copy
 * of the frame even though its bytes live in the ring.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "communication/quorvantaParser.h"
#include "pelno/sdk/logging.h"
#include "support/frameBuilder.h"
#include "support/logCapture.h"
#include "support/ringWriter.h"
#include "utilities/circularBuffer.h"

using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::test::BuildFrame;
using pelno::test::ByteSum;
using pelno::test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// The exact log lines the parser writes when it skips bytes.
std::wstring const ILLEGAL_HEADER = L"TCPConnection: Found start sequence with illegal header.";
std::wstring const TOO_LARGE = L"TCPConnection: Found header with a to large message size.";
std::wstring const ILLEGAL_FOOTER = L"TCPConnection: Found header with illegal footer.";

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each test gets a 1,024-byte ring and a parser whose callback stores a copy of every delivered
// frame in delivered.
class Parser : public ::testing::Test {
 protected:
  static constexpr size_t CAPACITY = 1024;

  void SetUp() override {
    pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
    capture = std::make_unique<LogCapture>();
    capture->Clear();
  }

  // Lands the bytes in the ring as a socket read would, then lets the parser run.
  void Feed(Bytes const& bytes, QuorvantaParser& p) {
    // WriteToRing can take fewer bytes than asked, so the loop writes until all are in. A return
    // of 0 means the ring is full, and the fatal assertion ends Feed.
    for (size_t done = 0; done < bytes.size();) {
      size_t const k = pelno::test::WriteToRing(ring, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(k, 0u) << "ring full";
      done += k;
    }
    p.Parse(ring);
  }
  void Feed(Bytes const& bytes) { Feed(bytes, parser); }

  void StartAt(size_t index) {
    // Puts an empty ring at the given index, so the next frame written can be made to cross the
    // ring's end.
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.readIndex = ring.writeIndex = index;
  }

  size_t ReadIndex() {
    std::lock_guard<std::mutex> lock(ring.mutex);
    return ring.readIndex;
  }

  size_t Lines(std::wstring const& text) const { return capture->Count(text); }

  pelno::utilities::CircularBuffer<uint8_t> ring{CAPACITY, CAPACITY};
  std::vector<Bytes> delivered;
  QuorvantaParser parser{
      [this](QuorvantaMessage& m) { delivered.emplace_back(m.GetPData(), m.GetPData() + m.GetByteLength()); }};
  std::unique_ptr<LogCapture> capture;
};

// A is 42 bytes (32 + 10), B is 33 and EMPTY is 32.
Bytes const A = BuildFrame(0x1000, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
Bytes const B = BuildFrame(0x2001, 2, {42});
Bytes const EMPTY = BuildFrame(0x3000, 3, {});

TEST_F(Parser, TwoFramesInOneChunkArriveInOrder) {
  Feed(Concat({A, B}));
  EXPECT_EQ(delivered, (std::vector<Bytes>{A, B}));
  // Both frames are consumed: 42 + 33 = 75.
  EXPECT_EQ(ReadIndex(), A.size() + B.size());
  EXPECT_TRUE(capture->Lines().empty());
}

TEST_F(Parser, FrameSplitOverThreeChunksArrivesOnceAtTheEnd) {
  // The split points fall inside the start sequence (7) and inside A's payload (27).
  Feed(Bytes(A.begin(), A.begin() + 7));
  Feed(Bytes(A.begin() + 7, A.begin() + 27));
  EXPECT_TRUE(delivered.empty());
  Feed(Bytes(A.begin() + 27, A.end()));
  EXPECT_EQ(delivered, std::vector<Bytes>{A});
  EXPECT_TRUE(capture->Lines().empty());
}

TEST_F(Parser, EveryByteByItselfStillGivesTheFrames) {
  for (uint8_t byte : Concat({EMPTY, A, B})) Feed({byte});
  EXPECT_EQ(delivered, (std::vector<Bytes>{EMPTY, A, B}));
  EXPECT_TRUE(capture->Lines().empty());
}

TEST_F(Parser, GarbageBeforeAFrameIsDroppedSilently) {
  Bytes const garbage = {0x00, 0x02, 0x02, 0x03, 0xFF};
  Feed(Concat({garbage, A}));
  EXPECT_EQ(delivered, std::vector<Bytes>{A});
  EXPECT_EQ(ReadIndex(), garbage.size() + A.size());
  EXPECT_TRUE(capture->Lines().empty());
}

// Counts the parser's rounds: each one asks the ring for its readable bytes.
class CountingRing : public pelno::utilities::CircularBuffer<uint8_t> {
 public:
  using CircularBuffer::CircularBuffer;
  // Counts each call as one parser round. The counter is mutable because the method is const.
  size_t ContiguousReadableSize() const override {
    ++rounds;
    return CircularBuffer::ContiguousReadableSize();
  }
  mutable size_t rounds = 0;
};

// A sensor may send megabytes of garbage; they must not cost a round (and its
// locks) per byte. Near-misses (runs of up to seven start bytes) are garbage too.
TEST(ParserGarbage, MegabytesAreSkippedInAFewRoundsAndTheNextFrameArrives) {
  constexpr size_t SIZE = 1 << 20;
  Bytes random(SIZE);
  // A fixed-seed linear congruential generator, so the random garbage is the same in every run.
  uint32_t state = 1;
  for (auto& byte : random) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 23);
  }
  random.back() = 0x00;
  Bytes nearMisses;
  // Runs of 1 to 7 start bytes, each followed by 0x00. run % 7 + 1 cycles the run length 1, 2,
  // ..., 7, 1.
  for (size_t run = 1; nearMisses.size() < SIZE; run = run % 7 + 1) {
    nearMisses.insert(nearMisses.end(), run, 0x02);
    nearMisses.push_back(0x00);
  }
  for (Bytes const& garbage : {random, nearMisses}) {
    CountingRing ring(4 * SIZE, 4 * SIZE);
    std::vector<Bytes> delivered;
    QuorvantaParser parser(
        [&](QuorvantaMessage& m) { delivered.emplace_back(m.GetPData(), m.GetPData() + m.GetByteLength()); });
    // The frame's first seven bytes could begin a start sequence: they wait for the rest.
    ASSERT_EQ(pelno::test::WriteToRing(ring, garbage.data(), garbage.size()), garbage.size());
    ASSERT_EQ(pelno::test::WriteToRing(ring, A.data(), 7), 7u);
    parser.Parse(ring);
    // The read index stops eight bytes before the end of what was written: A's seven bytes plus
    // one garbage byte are left unread.
    EXPECT_EQ(ring.readIndex, garbage.size() + 7 - 8);
    EXPECT_LT(ring.rounds, 10u);
    ASSERT_EQ(pelno::test::WriteToRing(ring, A.data() + 7, A.size() - 7), A.size() - 7);
    parser.Parse(ring);
    EXPECT_EQ(delivered, std::vector<Bytes>{A});
    EXPECT_EQ(ring.readIndex, garbage.size() + A.size());
  }
}

// One header failure is logged, and A's bytes are skipped until B's start sequence is found.
TEST_F(Parser, BadHeaderIsSkippedByteByByte) {
  Bytes bad = A;
  ++bad[22];
  Feed(Concat({bad, B}));
  EXPECT_EQ(delivered, std::vector<Bytes>{B});
  EXPECT_EQ(capture->Count(pelno::sdk::DEBUG, ILLEGAL_HEADER), 1u);

  // A stray start byte shifts the real start sequence by one: its header fails
  // once, and the search resumes at the next byte, where the frame begins.
  delivered.clear();
  capture->Clear();
  Feed(Concat({{0x02}, A}));
  EXPECT_EQ(delivered, std::vector<Bytes>{A});
  EXPECT_EQ(Lines(ILLEGAL_HEADER), 1u);
}

TEST_F(Parser, BadFooterIsReportedWhenItsLastByteArrives) {
  Bytes bad = A;
  // Byte size - 9 is the first byte of the footer checksum.
  ++bad.at(bad.size() - 9);
  Feed(Bytes(bad.begin(), bad.end() - 1));
  // With the last byte missing, the footer cannot be judged yet, so nothing is logged.
  EXPECT_EQ(Lines(ILLEGAL_FOOTER), 0u);
  Feed(Concat({{bad.back()}, B}));
  EXPECT_EQ(capture->Count(pelno::sdk::DEBUG, ILLEGAL_FOOTER), 1u);
  EXPECT_EQ(delivered, std::vector<Bytes>{B});
}

// Frames are limited by the ring: capacity - 1 bytes still fit, one more never will.
TEST_F(Parser, ImpossibleLengthIsRejectedWithoutWaiting) {
  // A 991-byte payload gives a 1,023-byte frame, one byte less than CAPACITY.
  Bytes const largest = BuildFrame(0x1000, 9, Bytes(CAPACITY - 1 - 32, 0x77));
  Feed(largest);
  EXPECT_EQ(delivered, std::vector<Bytes>{largest});
  EXPECT_EQ(Lines(TOO_LARGE), 0u);

  // Only the header of the oversized frame has arrived.
  Bytes const oversized = BuildFrame(0x1000, 10, Bytes(CAPACITY - 32, 0x77));
  // The header alone shows a 1,024-byte frame that can never fit, so it is reported at INFO
  // without waiting for the rest. B after it still arrives.
  Feed(Bytes(oversized.begin(), oversized.begin() + 23));
  EXPECT_EQ(capture->Count(pelno::sdk::INFO, TOO_LARGE), 1u);
  Feed(B);
  EXPECT_EQ(delivered, (std::vector<Bytes>{largest, B}));
}

TEST_F(Parser, FrameAcrossTheRingsEndArrivesUnchanged) {
  // The starts place the break at different points of A. At 1023, only A's first byte is before
  // the end. At 1014, the start sequence wraps. At 1001, the 23-byte header ends exactly at the
  // end. At 983, only A's last byte wraps.
  for (size_t start : {CAPACITY - 1, CAPACITY - 10, CAPACITY - 23, CAPACITY - A.size() + 1}) {
    SCOPED_TRACE(start);
    delivered.clear();
    StartAt(start);
    Feed(Bytes(A.begin(), A.begin() + 12));
    Feed(Bytes(A.begin() + 12, A.end()));
    EXPECT_EQ(delivered, std::vector<Bytes>{A});
    EXPECT_EQ(ReadIndex(), (start + A.size()) % CAPACITY);
  }
}

TEST_F(Parser, WithoutCallbackEachFrameIsLogged) {
  // With a null callback, the parser logs each frame instead. 0x1000 and 0x2001 appear in decimal
  // as 4096 and 8193, and size is the payload size.
  QuorvantaParser silent(nullptr);
  Feed(Concat({A, B}), silent);
  EXPECT_EQ(capture->Count(pelno::sdk::DEBUG, L"TCPConnection: recieved message. ID = 4096, counter = 1, size = 10"),
            1u);
  EXPECT_EQ(capture->Count(pelno::sdk::DEBUG, L"TCPConnection: recieved message. ID = 8193, counter = 2, size = 1"),
            1u);
  EXPECT_EQ(ReadIndex(), A.size() + B.size());
}

// Short input that could still become a frame waits; one byte more decides.
TEST_F(Parser, IncompleteInputWaitsForTheDecidingByte) {
  struct Case {
    char const* name;
    Bytes waiting;
    std::wstring line;
  };
  Bytes badHeader = A;
  ++badHeader[22];
  Case const cases[] = {
      {"8 bytes without start sequence", Bytes(8, 0x00), L""},
      {"23 bytes with a bad header", Bytes(badHeader.begin(), badHeader.begin() + 23), ILLEGAL_HEADER},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    // A fresh parser on a ring reset to 0 starts each case with nothing consumed.
    StartAt(0);
    QuorvantaParser fresh(nullptr);
    Feed(c.waiting, fresh);
    // Nothing is consumed and nothing is logged until the next byte arrives.
    EXPECT_EQ(ReadIndex(), 0u);
    EXPECT_TRUE(capture->Lines().empty());
    Feed({0x00}, fresh);
    EXPECT_GE(ReadIndex(), 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(Lines(c.line), 1u);
    }
  }
}

// The callback's message lends the frame's bytes where they lie in the ring.
// Whatever a receiver does with it must come out as with a message that owns a
// copy of the frame, also once the ring's bytes have been overwritten; and the
// same DEBUG lines are written.
TEST_F(Parser, TheCallbacksMessageActsAsACopyOfTheFrame) {
  struct Case {
    char const* name;
    std::function<QuorvantaMessage(QuorvantaMessage&)> keep;
  };
  // Each case applies one thing a receiver might do to the callback's message. The result must
  // match the same action applied to a message that owns a copy of A.
  Case const cases[] = {
      {"CopyConstructed", [](QuorvantaMessage& m) { return QuorvantaMessage(m); }},
      {"MoveConstructed", [](QuorvantaMessage& m) { return QuorvantaMessage(std::move(m)); }},
      {"MoveAssigned",
       [](QuorvantaMessage& m) {
         QuorvantaMessage kept(5, true);
         kept = std::move(m);
         return kept;
       }},
      {"CopyAssignedOverALargerOne",
       [](QuorvantaMessage& m) {
         QuorvantaMessage kept(500, true);
         kept = m;
         return kept;
       }},
      {"AssignedOver",
       [](QuorvantaMessage& m) {
         m = QuorvantaMessage(3, true);
         return QuorvantaMessage(m);
       }},
      {"CounterSet",
       [](QuorvantaMessage& m) {
         m.SetCounter(77);
         return QuorvantaMessage(m);
       }},
      {"Grown",
       [](QuorvantaMessage& m) {
         m.Resize(100, true);
         m.ForceValidity();
         return QuorvantaMessage(m);
       }},
      {"ShrunkThenGrownWithinItsStorage",
       [](QuorvantaMessage& m) {
         m.SetPayLoadSize(3);
         m.Resize(10, true);
         m.ForceValidity();
         return QuorvantaMessage(m);
       }},
      {"Cleared",
       [](QuorvantaMessage& m) {
         m.Clear();
         return QuorvantaMessage(m);
       }},
  };
  auto const resizeLines = [this] { return Lines(L"Resizing the QuorvantaMessage"); };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    QuorvantaMessage owned(A.data(), A.size());
    QuorvantaMessage const expected = c.keep(owned);
    size_t const expectedLines = resizeLines();

    capture->Clear();
    // 20 bytes before the end of the ring, the 42-byte frame wraps, so the lent bytes cross the
    // ring's end.
    StartAt(CAPACITY - 20);
    std::unique_ptr<QuorvantaMessage> kept;
    QuorvantaParser keeping([&](QuorvantaMessage& m) { kept = std::make_unique<QuorvantaMessage>(c.keep(m)); });
    Feed(A, keeping);
    ASSERT_NE(kept, nullptr);
    // Overwrites the whole ring, mirror included, so a kept message that still pointed into the
    // ring would no longer compare equal.
    std::fill(ring.data, ring.data + ring.capacity + ring.mirrorSize, uint8_t{0xEE});
    EXPECT_EQ(*kept, expected);
    EXPECT_EQ(kept->IsValid(), expected.IsValid());
    // The ring-backed message must log as many resize lines as the owned one.
    EXPECT_EQ(resizeLines(), expectedLines);
  }
}

TEST_F(Parser, AfterACallbackThrewTheFrameIsTestedAgain) {
  bool fail = true;
  QuorvantaParser throwing([&](QuorvantaMessage& m) {
    if (fail) throw std::runtime_error("handler failed");
    delivered.emplace_back(m.GetPData(), m.GetPData() + m.GetByteLength());
  });
  // The callback's exception passes out of Parse, and the read index stays at 0, so A is tested
  // again on the next call.
  EXPECT_THROW(Feed(Concat({A, B}), throwing), std::runtime_error);
  EXPECT_EQ(ReadIndex(), 0u);

  fail = false;
  throwing.Parse(ring);
  EXPECT_EQ(delivered, (std::vector<Bytes>{A, B}));

  // The ring is emptied after a throw and the next bytes are only half a frame:
  // nothing may be delivered until that frame is complete.
  fail = true;
  delivered.clear();
  EXPECT_THROW(Feed(A, throwing), std::runtime_error);
  fail = false;
  // After the failed Feed of A, the ring is reset to empty at 0 before B is fed in two parts.
  StartAt(0);
  Feed(Bytes(B.begin(), B.begin() + 20), throwing);
  EXPECT_TRUE(delivered.empty());
  Feed(Bytes(B.begin() + 20, B.end()), throwing);
  EXPECT_EQ(delivered, std::vector<Bytes>{B});
}

}  // namespace
