#pragma once

// The pixel layouts the camera platforms know, and conversion between them: what
// an image factory needs, whichever platform delivers the images.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ArenaPixels {

struct FormatInfo {
  uint64_t code;  // PFNC
  char const* name;
  unsigned bitsPerPixel;  // bytes on the wire, 12 for the packed formats
  unsigned channels;      // 1 for mosaics and mono, 3 for RGB
  unsigned sampleBits;    // significant bits per sample
  bool bayer;
};

// Null when the format is not one of ours.
FormatInfo const* FindFormat(uint64_t code);
FormatInfo const* FindFormat(std::string const& name);

// Leaves what a vector grows by uninitialised: image bytes are all written before
// anyone reads them, and zero-filling a frame first would cost another pass over it.
template <typename T>
class UninitialisedAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  explicit UninitialisedAllocator(UninitialisedAllocator<U> const& /*other*/) noexcept {}

  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible<U>::value) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* at, Arguments&&... arguments) {
    ::new (static_cast<void*>(at)) U(std::forward<Arguments>(arguments)...);
  }
};

using PixelBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

std::size_t BytesForSamples(FormatInfo const& format, std::size_t samples);
// Samples (one per pixel, three for RGB, row by row) to the format's bytes and back.
std::vector<uint8_t> Pack(FormatInfo const& format, std::vector<uint16_t> const& samples);
// Throws std::invalid_argument when bytes holds fewer than sampleCount samples.
std::vector<uint16_t> Unpack(FormatInfo const& format, std::vector<uint8_t> const& bytes, std::size_t sampleCount);

// Demosaics (RGGB, bilinear) or rescales the image at data into the layout of
// target, which is RGB8, RGB12 or the source's own layout (anything else throws
// std::invalid_argument), into out, which holds
// BytesForSamples(target, width * height * target.channels) bytes. Bytes past size
// read as zero. Samples are masked to their bits and shifted to the target's.
void ConvertPixelsInto(FormatInfo const& source, uint8_t const* data, std::size_t size, std::size_t width,
                       std::size_t height, FormatInfo const& target, uint8_t* out);

}  // namespace ArenaPixels
