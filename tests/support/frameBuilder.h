#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelno::test {

// Builds the wire bytes of one frame by hand, independent of the SDK's frame code.
std::vector<uint8_t> BuildFrame(uint32_t id, uint32_t counter, std::vector<uint8_t> const& payload);

// The same in place, for a payload written straight behind the header:
//   size_t const start = BeginFrame(out, id, counter);
//   payload.AppendTo(out);
//   EndFrame(out, start);
// BeginFrame returns where the frame starts in out; EndFrame takes everything
// after the header as the payload, fills in its size and both checksums and
// appends the footer.
size_t BeginFrame(std::vector<uint8_t>& out, uint32_t id, uint32_t counter);
void EndFrame(std::vector<uint8_t>& out, size_t start);

// The low 8 bits of the byte sum of bytes [begin, end).
uint8_t ByteSum(std::vector<uint8_t> const& bytes, std::size_t begin, std::size_t end);

}  // namespace pelno::test
