#pragma once

// The inner loops of the image factory's conversions: one row or one run of
// samples at a time, each for one pair of layouts, so that no format is looked at
// inside them. 12-bit samples travel as uint16_t; 16-bit words in byte buffers are
// little-endian. The long loops use the widest SIMD the CPU has (simdKernels.h);
// the results are the same whichever.

#include <cstddef>
#include <cstdint>

namespace ArenaPixels {

// Ordered from narrowest to widest.
enum class Simd { None, Sse41, Avx2 };

// The widest the CPU has, or narrower after LimitSimd.
Simd SimdInUse();
// For tests of the narrower sets: none wider than `widest` from now on.
void LimitSimd(Simd widest);

// The two packings of 12-bit samples, two samples in three bytes.
enum class Packing {
  GigEVision,  // high bits in the outer bytes, both low nibbles in the middle one
  Pfnc,        // a little-endian bit stream, least significant bits first
};

// count 16-bit words at bytes to samples, each masked to 12 bits.
void UnpackWords12(uint8_t const* bytes, std::size_t count, uint16_t* samples);
// Samples first to first + count - 1 of the packed stream that starts at bytes.
void UnpackPacked12(Packing packing, uint8_t const* bytes, std::size_t first, std::size_t count, uint16_t* samples);

// One output row of the bilinear RGGB demosaic: every missing colour is the
// rounded mean of the sites of that colour in the 3 x 3 neighbourhood, clipped at
// the borders (0 where there are none). up and down are the rows above and below,
// null at the top and bottom of the image. Samples of uint8_t are 8 bits, of
// uint16_t 12; rgb gets three samples a pixel in the output width, which is
// 8 bits (one byte each) or 12 (a 16-bit word each), shifted by the difference.
template <typename Sample, unsigned OutputBits>
void DemosaicRow(Sample const* up, Sample const* row, Sample const* down, std::size_t width, std::size_t y,
                 uint8_t* rgb);

// Mono8 to RGB: each sample three times, in 8 or 12 bits.
template <unsigned OutputBits>
void GreyToRgb(uint8_t const* grey, std::size_t count, uint8_t* rgb);
// count 8-bit samples to 16-bit words of 12 bits.
void Widen8To12(uint8_t const* in, std::size_t count, uint8_t* out);
// count 16-bit words, masked to 12 bits, to their top 8 bits.
void Narrow12To8(uint8_t const* in, std::size_t count, uint8_t* out);
// count 16-bit words masked to 12 bits.
void MaskWords12(uint8_t const* in, std::size_t count, uint8_t* out);

}  // namespace ArenaPixels
