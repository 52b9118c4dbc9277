#pragma once

#include <cstdint>
#include <vector>

namespace pelno::test {

// Builds the wire bytes of one frame by hand, independent of the SDK's frame code.
std::vector<uint8_t> BuildFrame(uint32_t id, uint32_t counter, std::vector<uint8_t> const& payload);

// The low 8 bits of the byte sum of bytes [begin, end).
uint8_t ByteSum(std::vector<uint8_t> const& bytes, std::size_t begin, std::size_t end);

}  // namespace pelno::test
