#pragma once

// The image factory's SIMD kernels, one set per instruction set, each compiled in a
// file of its own for that set and chosen at run time (pixelKernels.cpp). Each
// does what whole blocks allow from the start of a row or run and returns the
// first column or sample it left to the caller's plain loop.

#include <cstddef>
#include <cstdint>

namespace ArenaPixels {

struct SimdKernels {
  // The interior of a demosaiced row from column 1 on (see DemosaicRow); 8-bit or
  // 12-bit samples to RGB8 or RGB12.
  using BytesRow = std::size_t (*)(uint8_t const* up, uint8_t const* row, uint8_t const* down, std::size_t width,
                                   bool redRow, uint8_t* rgb);
  using WordsRow = std::size_t (*)(uint16_t const* up, uint16_t const* row, uint16_t const* down, std::size_t width,
                                   bool redRow, uint8_t* rgb);
  // Mono8 to RGB8 or RGB12.
  using Grey = std::size_t (*)(uint8_t const* grey, std::size_t count, uint8_t* rgb);

  BytesRow bytesToRgb8;
  BytesRow bytesToRgb12;
  WordsRow wordsToRgb8;
  WordsRow wordsToRgb12;
  Grey greyToRgb8;
  Grey greyToRgb12;
};

#if defined(__x86_64__) || defined(__i386__)
#define PELNO_SIMD_KERNELS 1
extern SimdKernels const AVX2_KERNELS;
extern SimdKernels const SSE41_KERNELS;
#endif

}  // namespace ArenaPixels
