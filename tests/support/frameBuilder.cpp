#include "support/frameBuilder.h"

namespace pelno::test {

namespace {

void AppendU32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

uint8_t ByteSum(std::vector<uint8_t> const& bytes, std::size_t begin, std::size_t end) {
  unsigned sum = 0;
  for (std::size_t i = begin; i < end; ++i) sum += bytes[i];
  return static_cast<uint8_t>(sum);
}

std::vector<uint8_t> BuildFrame(uint32_t id, uint32_t counter, std::vector<uint8_t> const& payload) {
  std::vector<uint8_t> bytes(8, 0x02);
  bytes.push_back(1);
  bytes.push_back(1);
  AppendU32(bytes, counter);
  AppendU32(bytes, id);
  AppendU32(bytes, static_cast<uint32_t>(payload.size()));
  bytes.push_back(ByteSum(bytes, 0, bytes.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.push_back(ByteSum(bytes, 0, bytes.size()));
  bytes.insert(bytes.end(), 8, 0x03);
  return bytes;
}

}  // namespace pelno::test
