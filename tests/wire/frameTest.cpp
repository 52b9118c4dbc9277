/*
 * Exercises QuorvantaMessage, a frame made of a 23-byte header, a payload and a 9-byte footer, so
 * an empty frame has 32 bytes. The tests build frames through the setters, parse them from raw
 * bytes and corrupt single bytes. They check which checks reject a frame (exception type 13 for
 * inconsistent received bytes, 27 for impossible lengths or missing storage) and how copy, move
 * and resize reuse or grow the storage, as seen in its DEBUG resize lines. Expected bytes come
 * from BuildFrame and ByteSum, and ThrownCode turns a thrown Exception into its type code.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/logging.h"
#include "support/frameBuilder.h"
#include "support/logCapture.h"

using pelno::communication::QuorvantaMessage;
using pelno::sdk::Exception;
using pelno::test::BuildFrame;
using pelno::test::ByteSum;
using pelno::test::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// The start command: ID 0x4000, counter 0, one payload byte 0.
Bytes const START_COMMAND = {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x00,
                             0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x53, 0x00, 0xA6, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03};

// Copies only the frame's current byte length, not the whole storage, which can be larger after a
// copy assignment or Resize.
Bytes Contents(QuorvantaMessage const& message) {
  return Bytes(message.GetPData(), message.GetPData() + message.GetByteLength());
}

uint32_t CounterOf(QuorvantaMessage const& message) {
  // The counter sits at bytes 10 to 13, least significant byte first.
  uint8_t const* p = message.GetPData() + 10;
  // p[3] is widened to uint32_t before the shift by 24, because the uint8_t would otherwise be
  // promoted to int, where 0xFF << 24 overflows.
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

template <typename F>
int ThrownCode(F&& action) {
  try {
    action();
  } catch (Exception const& e) {
    return e.GetType();
  }
  return -1;
}

std::wstring const RESIZE_LINE = L"Resizing the QuorvantaMessage to ";

}  // namespace

TEST(Frame, StartCommandIsBuiltAndReceivedByteForByte) {
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  LogCapture capture;

  // A 1-byte payload gives 32 + 1 = 33 bytes, which is the one resize line checked below.
  QuorvantaMessage built(1, true);
  built.SetID(0x4000);
  built.GetPPayLoad()[0] = 0;
  built.SetCounter(0);
  built.ForceValidity();
  EXPECT_EQ(Contents(built), START_COMMAND);
  EXPECT_EQ(capture.Count(pelno::sdk::DEBUG, L"Resizing the QuorvantaMessage to 33 bytes."), 1u);

  QuorvantaMessage const received(START_COMMAND.data(), START_COMMAND.size());
  EXPECT_EQ(received.GetMessageID(), 0x4000u);
  EXPECT_EQ(received.GetPayLoadSize(), 1u);
  EXPECT_EQ(received.GetByteLength(), 33u);
  EXPECT_TRUE(received.IsValid());
  EXPECT_TRUE(received == built);
}

TEST(Frame, EmptyFrameBecomesValidThroughForceValidity) {
  // A default-constructed message is not valid until ForceValidity fills in its fixed parts and
  // checksums.
  QuorvantaMessage message;
  EXPECT_FALSE(message.IsValid());
  message.ForceValidity();
  EXPECT_TRUE(message.IsValid());
  Bytes const bytes = Contents(message);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes, BuildFrame(0, 0, {}));
  // Without a payload the footer checksum covers exactly the 23 header bytes.
  EXPECT_EQ(bytes[23], ByteSum(bytes, 0, 23));
  EXPECT_NO_THROW(QuorvantaMessage(bytes.data(), bytes.size()));
}

TEST(Frame, ReceivedFrameConstructorRejectsInconsistentBytes) {
  Bytes const good = BuildFrame(0x1000, 7, {1, 2, 3, 4, 5});
  struct Case {
    char const* name;
    std::function<void(Bytes&)> corrupt;
  };
  // Each case breaks a frame with a 5-byte payload (37 bytes) in one way. Every case must be
  // refused with type 13 and the same message.
  Case const cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }},
      {"22 bytes", [](Bytes& b) { b.resize(22); }},
      {"header only", [](Bytes& b) { b.resize(23); }},
      {"wrong first byte", [](Bytes& b) { b[0] = 0x12; }},
      {"wrong header checksum", [](Bytes& b) { ++b[22]; }},
      {"one byte short", [](Bytes& b) { b.pop_back(); }},
      {"one byte long", [](Bytes& b) { b.push_back(0x03); }},
      {"wrong last byte", [](Bytes& b) { b.back() = 0x04; }},
      {"wrong footer checksum", [](Bytes& b) { ++b[b.size() - 9]; }},
      {"payload changed", [](Bytes& b) { ++b[23]; }},
      {"size field beyond the bytes",
       [](Bytes& b) {
         // Byte 21 is part of the payload size field. The header checksum at byte 22 is recomputed
         // so that only the size, which now exceeds the bytes given, is wrong.
         b[21] = 0xFF;
         b[22] = ByteSum(b, 0, 22);
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.corrupt(bytes);
    try {
      QuorvantaMessage const message(bytes.data(), bytes.size());
      ADD_FAILURE() << "accepted";
    } catch (Exception const& e) {
      EXPECT_EQ(e.GetType(), 13);
      EXPECT_NE(std::string(e.what()).find("The provided buffer does not contain a consistent TCPmessage."),
                std::string::npos);
    }
  }
}

TEST(Frame, ReceivedFrameConstructorIgnoresFixedBytes) {
  Bytes bytes = BuildFrame(0x1000, 7, {9});
  // Bytes 8 and 9 are the two fixed bytes. Both checksums are repaired: the header sum at 22 and,
  // with the single payload byte at 23, the footer sum at 24. As a result only the fixed bytes
  // differ from a good frame.
  bytes[8] = 0x07;
  bytes[9] = 0x00;
  bytes[22] = ByteSum(bytes, 0, 22);
  bytes[24] = ByteSum(bytes, 0, 24);
  QuorvantaMessage const message(bytes.data(), bytes.size());
  EXPECT_EQ(Contents(message), bytes);
  // IsValid is the stricter test: it wants both fixed bytes at 1.
  EXPECT_FALSE(message.IsValid());
}

TEST(Frame, IdAndCounterUpdatesKeepTheFrameValid) {
  Bytes const original = BuildFrame(0x1000, 7, {10, 20, 30});
  QuorvantaMessage message(original.data(), original.size());
  // Both setters must rewrite the checksums themselves, because IsValid is checked right after
  // each one.
  message.SetID(0xDEADBEEF);
  EXPECT_TRUE(message.IsValid());
  // The maximum counter sets all four counter bytes, so a byte lost in the write would show.
  message.SetCounter(std::numeric_limits<uint32_t>::max());
  EXPECT_TRUE(message.IsValid());
  EXPECT_EQ(message.GetMessageID(), 0xDEADBEEFu);
  EXPECT_EQ(CounterOf(message), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(Contents(message), BuildFrame(0xDEADBEEF, std::numeric_limits<uint32_t>::max(), {10, 20, 30}));
}

TEST(Frame, CopyAssignmentOnlyGrowsTheStorage) {
  QuorvantaMessage large(1000, false);
  large.ForceValidity();
  QuorvantaMessage small(100, false);
  small.SetID(5);
  small.ForceValidity();

  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  LogCapture capture;
  QuorvantaMessage slot;
  slot = large;
  // Assigning into the empty slot grows its storage once, to the source's 1,000 bytes.
  EXPECT_EQ(capture.Count(L"Resizing the QuorvantaMessage to 1000 bytes."), 1u);
  capture.Clear();
  slot = small;
  // The 100-byte source fits in the 1,000 bytes already held, so no storage is reallocated.
  EXPECT_EQ(capture.Count(RESIZE_LINE), 0u);
  EXPECT_EQ(slot.GetByteLength(), 100u);
  EXPECT_TRUE(slot == small);
  EXPECT_TRUE(slot.IsValid());

  // The storage kept its 1,000 bytes: the payload can grow into it but not beyond.
  EXPECT_NO_THROW(slot.SetPayLoadSize(968));
  // 968 payload bytes plus 32 frame bytes is exactly 1,000. At 969 the frame would need 1,001
  // bytes, so the call throws 27 and leaves the length as it was.
  EXPECT_EQ(slot.GetByteLength(), 1000u);
  EXPECT_TRUE(slot.IsValid());
  EXPECT_EQ(ThrownCode([&] { slot.SetPayLoadSize(969); }), 27);
  EXPECT_EQ(slot.GetByteLength(), 1000u);
  EXPECT_EQ(capture.Count(RESIZE_LINE), 0u);
}

TEST(Frame, CopyAndMoveKeepTheBytes) {
  Bytes const bytes = BuildFrame(0x1001, 3, {1, 2, 3, 4});
  QuorvantaMessage const original(bytes.data(), bytes.size());

  QuorvantaMessage copy(original);
  EXPECT_TRUE(copy == original);
  // A copy gets storage of its own.
  EXPECT_NE(copy.GetPData(), original.GetPData());

  uint8_t const* storage = copy.GetPData();
  QuorvantaMessage moved(std::move(copy));
  // A move takes over the same storage pointer, and the payload pointer moves with it to 23 bytes
  // past the start.
  EXPECT_EQ(moved.GetPData(), storage);
  EXPECT_EQ(moved.GetPPayLoad(), storage + 23);
  EXPECT_EQ(Contents(moved), bytes);

  QuorvantaMessage target(500, true);
  target = std::move(moved);
  // Move assignment replaces the target's own 500-byte storage with the moved one.
  EXPECT_EQ(target.GetPData(), storage);
  EXPECT_TRUE(target.IsValid());

  // A moved-from message can be assigned to again, but there is nothing to copy from it.
  EXPECT_EQ(ThrownCode([&] { QuorvantaMessage const c(moved); }), 27);
  moved = original;
  EXPECT_TRUE(moved == original);
}

TEST(Frame, LengthsNoFrameCanHaveAreRefused) {
  Bytes const bytes = BuildFrame(1, 1, {1});
  QuorvantaMessage message(bytes.data(), bytes.size());
  // 2^32 is one more than a uint32_t payload or frame length can hold.
  size_t const tooLong = size_t{std::numeric_limits<uint32_t>::max()} + 1;
  struct Case {
    char const* name;
    std::function<void()> action;
  };
  // Every case must throw 27 and leave message's bytes untouched.
  Case const cases[] = {
      {"frame length 31", [] { QuorvantaMessage const m(31, false); }},
      {"frame length 0", [] { QuorvantaMessage const m(0, false); }},
      {"payload beyond u32", [&] { QuorvantaMessage const m(tooLong, true); }},
      {"raw SetMessage of 31 bytes", [&] { message.SetMessage(bytes.data(), 31); }},
      {"Resize to 31 bytes", [&] { message.Resize(31, false); }},
      {"Resize beyond u32", [&] { message.Resize(std::numeric_limits<size_t>::max() - 8, true); }},
      {"SetMessage beyond u32", [&] { message.SetMessage(QuorvantaMessage::Header{}, nullptr, tooLong); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownCode(c.action), 27);
    EXPECT_EQ(Contents(message), bytes);
  }
  // 32 bytes, the size of a frame with an empty payload, is the smallest length accepted.
  EXPECT_NO_THROW(QuorvantaMessage(32, false));
}

TEST(Frame, ResizeGrowsOnlyBeyondTheStorage) {
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  QuorvantaMessage message(64, false);
  LogCapture capture;
  message.Resize(10, true);
  // Resize(10, true) sets the payload size, giving 10 + 32 = 42 bytes. This fits in the 64 bytes
  // already held, so no resize line is written.
  EXPECT_EQ(message.GetByteLength(), 42u);
  EXPECT_EQ(message.GetPayLoadSize(), 10u);
  message.Resize(64, false);
  EXPECT_EQ(capture.Count(RESIZE_LINE), 0u);
  message.Resize(40, true);
  // A 40-byte payload needs 72 bytes, which is more than the 64 held, so the storage grows once.
  EXPECT_EQ(capture.Count(L"Resizing the QuorvantaMessage to 72 bytes."), 1u);
  EXPECT_EQ(message.GetByteLength(), 72u);
  message.ForceValidity();
  EXPECT_TRUE(message.IsValid());
}

TEST(Frame, SetMessageBuildsFromHeaderAndPayloadOrCopiesRawBytes) {
  QuorvantaMessage::Header header;
  header.counter = 11;
  header.messageId = 0x2000;
  // The setter takes the size from the payload length, 3, so BuildFrame with three bytes is the
  // expected result.
  header.payloadSize = 999;  // rewritten from the payload length
  Bytes const payload = {7, 8, 9};
  QuorvantaMessage message;
  message.SetMessage(header, payload.data(), payload.size());
  EXPECT_EQ(Contents(message), BuildFrame(0x2000, 11, payload));

  // The raw form copies without any check or repair.
  Bytes raw(40, 0xAB);
  message.SetMessage(raw.data(), raw.size());
  EXPECT_EQ(Contents(message), raw);
  EXPECT_FALSE(message.IsValid());

  // Clear zeroes the frame's bytes but keeps its 40-byte length.
  message.Clear();
  EXPECT_EQ(Contents(message), Bytes(40, 0));
}

TEST(Frame, IsValidChecksEveryPart) {
  Bytes const good = BuildFrame(0x3000, 1, {1, 2, 3});
  // Used after changing a header field, so that the field under test is the only fault.
  auto const repairHeaderChecksum = [](Bytes& b) { b[22] = ByteSum(b, 0, 22); };
  struct Case {
    char const* name;
    std::function<void(Bytes&)> corrupt;
  };
  Case const cases[] = {
      {"start", [](Bytes& b) { b[0] = 0; }},
      {"header checksum", [](Bytes& b) { ++b[22]; }},
      {"fixed byte 1",
       [&](Bytes& b) {
         b[8] = 2;
         repairHeaderChecksum(b);
       }},
      {"fixed byte 2",
       [&](Bytes& b) {
         b[9] = 0;
         repairHeaderChecksum(b);
       }},
      {"size beyond the storage",
       [&](Bytes& b) {
         // Byte 19 is in the payload size field. 0x10 there gives a size far beyond the 3 payload
         // bytes the frame holds.
         b[19] = 0x10;
         repairHeaderChecksum(b);
       }},
      {"end", [](Bytes& b) { b.back() = 0; }},
      {"footer checksum", [](Bytes& b) { ++b[26]; }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.corrupt(bytes);
    QuorvantaMessage message;
    message.SetMessage(bytes.data(), bytes.size());
    EXPECT_FALSE(message.IsValid());
  }
  QuorvantaMessage message;
  message.SetMessage(good.data(), good.size());
  EXPECT_TRUE(message.IsValid());
}

TEST(Frame, HeaderAndFooterChecksOnRawBytes) {
  Bytes const frame = BuildFrame(0x1000, 2, {5, 6});
  // A header needs all 23 bytes, so 22 bytes fail the check.
  EXPECT_TRUE(QuorvantaMessage::CheckHeader(frame.data(), 23));
  EXPECT_FALSE(QuorvantaMessage::CheckHeader(frame.data(), 22));
  EXPECT_TRUE(QuorvantaMessage::CheckFooter(frame.data(), frame.size()));
  EXPECT_FALSE(QuorvantaMessage::CheckFooter(frame.data(), frame.size() - 1));
  // Seven bytes are one short of the start and end sequences, so both checks fail.
  EXPECT_FALSE(QuorvantaMessage::CheckStartSequence(frame.data(), 7));
  EXPECT_FALSE(QuorvantaMessage::CheckEndSequence(frame.data() + frame.size() - 7, 7));
  EXPECT_EQ(QuorvantaMessage::ComputeCheckSum(frame.data(), 0), 0u);

  QuorvantaMessage::Header header;
  ASSERT_TRUE(QuorvantaMessage::ReadHeader(header, frame.data(), frame.size()));
  EXPECT_EQ(uint32_t{header.counter}, 2u);  // packed fields are read by value
  EXPECT_EQ(uint32_t{header.messageId}, 0x1000u);
  EXPECT_EQ(QuorvantaMessage::GetMessageSize(header), frame.size());

  Bytes bad = frame;
  ++bad[22];
  QuorvantaMessage::Header untouched;
  // A failed ReadHeader leaves the header as it was: payload size 0 and fixed byte 1.
  // GetMessageSize then gives the empty frame's 32 bytes.
  EXPECT_FALSE(QuorvantaMessage::ReadHeader(untouched, bad.data(), bad.size()));
  EXPECT_EQ(uint32_t{untouched.payloadSize}, 0u);
  EXPECT_EQ(untouched.fixedByte1, 1u);
  EXPECT_EQ(QuorvantaMessage::GetMessageSize(untouched), 32u);
}

// The sum runs in wide blocks with a byte-wise tail: every length and start
// offset around the block size must give the plain byte sum, wrapping at 2^32.
TEST(Frame, ChecksumIsTheWrappingByteSumAtEveryLengthAndAlignment) {
  Bytes bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // Offsets 0 to 16 and every length up to the end of the 300 bytes cover each alignment on both
  // sides of a block.
  for (size_t offset = 0; offset < 17; ++offset) {
    for (size_t length = 0; offset + length <= bytes.size(); ++length) {
      uint32_t expected = 0;
      for (size_t i = 0; i < length; ++i) expected += bytes[offset + i];
      ASSERT_EQ(QuorvantaMessage::ComputeCheckSum(bytes.data() + offset, length), expected)
          << "offset " << offset << ", length " << length;
    }
  }
  // 0xFF bytes beyond 2^32 / 255 of them: the low 32 bits of the true sum.
  size_t const many = (size_t{1} << 32) / 255 + 1000;
  // many is 16,843,009 + 1,000 bytes. 255 times that is 4,295,222,295, whose low 32 bits are
  // 254,999.
  Bytes const full(many, 0xFF);
  EXPECT_EQ(QuorvantaMessage::ComputeCheckSum(full.data(), full.size()), static_cast<uint32_t>(uint64_t{255} * many));
}

TEST(Frame, DumpBinaryWritesTheFrame) {
  auto const dir = std::filesystem::temp_directory_path() / ("pelno_dump_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Bytes const bytes = BuildFrame(0x1000, 1, {1, 2, 3});
  QuorvantaMessage const message(bytes.data(), bytes.size());

  auto const file = dir / "frame.bin";
  { std::ofstream(file) << "previous content that is longer than the frame itself"; }
  message.DumpBinary(file.wstring());
  std::ifstream in(file, std::ios::binary);
  Bytes const written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, bytes);

  auto const unopenable = dir / "missing" / "frame.bin";
  // The directory does not exist, so the file cannot be opened. The call must return without
  // creating it, because a throw would fail the test.
  message.DumpBinary(unopenable.wstring());
  EXPECT_FALSE(std::filesystem::exists(unopenable));
  std::filesystem::remove_all(dir);
}
