/*
 * Gives the simulator's callers pixel formats by PFNC code: names and codes are looked up in both
 * directions, and size, packing and unpacking go to ArenaPixels once the code is resolved.
 */
#include <stdexcept>
#include <string>

#include "simulator.h"

namespace ArenaSim {

namespace detail {

namespace {

// An unknown code throws std::invalid_argument naming the code, while the two lookups below answer
// an empty name or 0 instead.
FormatInfo const& RequireFormat(uint64_t code) {
  FormatInfo const* format = FindFormat(code);
  if (format == nullptr) throw std::invalid_argument("unknown pixel format " + std::to_string(code));
  return *format;
}

}  // namespace

}  // namespace detail

std::string PixelFormatName(uint64_t pfnc) {
  detail::FormatInfo const* format = detail::FindFormat(pfnc);
  return format != nullptr ? format->name : "";
}

uint64_t PixelFormatCode(std::string const& name) {
  detail::FormatInfo const* format = detail::FindFormat(name);
  return format != nullptr ? format->code : 0;
}

std::size_t ImageSize(uint64_t pfnc, std::size_t width, std::size_t height) {
  auto const& format = detail::RequireFormat(pfnc);
  // width × height × channels samples, so a 4 × 3 RGB image is 36.
  return ArenaPixels::BytesForSamples(format, width * height * format.channels);
}

std::vector<uint8_t> Pack(uint64_t pfnc, std::vector<uint16_t> const& samples) {
  return ArenaPixels::Pack(detail::RequireFormat(pfnc), samples);
}

std::vector<uint16_t> Unpack(uint64_t pfnc, std::vector<uint8_t> const& bytes, std::size_t sampleCount) {
  return ArenaPixels::Unpack(detail::RequireFormat(pfnc), bytes, sampleCount);
}

}  // namespace ArenaSim
