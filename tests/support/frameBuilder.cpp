/*
 * Builds frame wire bytes: eight 0x02 bytes, two 1 bytes, then counter, id and payload size as
 * little-endian 32-bit values, a header checksum, the payload, a checksum and eight 0x03 bytes.
 * BeginFrame leaves size and header checksum zero; EndFrame patches both once the payload is
 * appended.
 */
#include "support/frameBuilder.h"

namespace pelno::test {

namespace {

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  // Little-endian: 0x12345678 appends 78 56 34 12.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint8_t ByteSum(std::vector<uint8_t> const& bytes, std::size_t begin, std::size_t end) {
  unsigned sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

size_t BeginFrame(std::vector<uint8_t>& out, uint32_t id, uint32_t counter) {
  size_t const start = out.size();
  out.insert(out.end(), 8, 0x02);
  out.push_back(1);
  out.push_back(1);
  AppendU32(out, counter);
  AppendU32(out, id);
  AppendU32(out, 0);  // payload size, set by EndFrame
  out.push_back(0);   // header checksum, set by EndFrame
  return start;
}

void EndFrame(std::vector<uint8_t>& out, size_t start) {
  // 8 start bytes + 2 + three 4-byte fields + 1 checksum; so size sits at offset 18 and the header
  // checksum at 22.
  constexpr size_t HEADER_SIZE = 23;
  uint32_t const payloadSize = static_cast<uint32_t>(out.size() - start - HEADER_SIZE);
  for (int i = 0; i < 4; ++i) out[start + 18 + i] = static_cast<uint8_t>(payloadSize >> (8 * i));
  out[start + 22] = ByteSum(out, start, start + 22);
  // Covers header, header checksum and payload, so the header checksum must be written first.
  out.push_back(ByteSum(out, start, out.size()));
  out.insert(out.end(), 8, 0x03);
}

std::vector<uint8_t> BuildFrame(uint32_t id, uint32_t counter, std::vector<uint8_t> const& payload) {
  std::vector<uint8_t> bytes;
  // 32 = 23 header + 1 checksum + 8 footer bytes.
  bytes.reserve(payload.size() + 32);
  size_t const start = BeginFrame(bytes, id, counter);
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  EndFrame(bytes, start);
  return bytes;
}

}  // namespace pelno::test
