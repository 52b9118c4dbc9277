#pragma once

// The image factory's pixel rules written the plain way, one sample and one pixel
// at a time, so the factory's fast conversions can be held to them byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelno::test {

struct PixelLayout {
  uint64_t pfnc;
  char const* name;
  unsigned channels;    // 1 for mosaics and mono, 3 for RGB
  unsigned sampleBits;  // significant bits of a sample
  unsigned wireBits;    // bits a sample takes in the bytes: 8, 16, or 12 when packed
  bool bayer;
};

// Every layout the factory knows.
std::vector<PixelLayout> const& PixelLayouts();
PixelLayout const& LayoutOf(uint64_t pfnc);

// Bytes of a width x height image (packed layouts round up).
size_t ReferenceImageSize(PixelLayout const& layout, size_t width, size_t height);

// What the factory makes of `size` bytes of a width x height image of layout
// `from` converted to `to`: samples unpacked (bytes past `size` read as zero, each
// sample masked to its bits), an RGGB mosaic demosaiced bilinearly (each missing
// colour the rounded mean of that colour's sites in the 3 x 3 neighbourhood,
// clipped at the borders; 0 if none), mono repeated into R, G and B, then samples
// shifted to the bits of `to` and packed.
std::vector<uint8_t> ReferenceConvert(PixelLayout const& from, uint8_t const* data, size_t size, size_t width,
                                      size_t height, PixelLayout const& to);

struct ImageExtent {
  size_t width;
  size_t height;
};

// Single pixels, single rows and columns, both parities, widths on either side of
// whole blocks of 16 and 32 interior pixels, and the camera's 1920 x 1080.
std::vector<ImageExtent> const& ConversionExtents();

// Bytes of every value, the same for the same seed in every run.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

// Empty when the two agree; otherwise where they first differ, as text.
std::string FirstDifference(uint8_t const* actual, std::vector<uint8_t> const& expected, ImageExtent extent);

}  // namespace pelno::test
