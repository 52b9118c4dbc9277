#pragma once

// The SIMD kernels written once over a vector type V (simdKernelsAvx2.cpp,
// simdKernelsSse41.cpp), which gives loads and stores, the arithmetic
// (PELNO_SIMD_VECTOR_MEMBERS), and the steps that differ with the width. Included
// only by those files: everything here is compiled for their instruction set, so it
// uses nothing from the standard library that another file could share.
//
// Samples are demosaiced by blocks of V::BYTES bytes: a block starts at an odd
// column, so its odd bytes (odd words) are the even columns.

#include <cstddef>
#include <cstdint>

#include "simdKernels.h"

// The members of V that are the same at every width but for the intrinsics' prefix
// (_mm, _mm256) and the suffix of their whole-vector operations (si128, si256).
#define PELNO_SIMD_VECTOR_MEMBERS(prefix, suffix)                                                                      \
  static PELNO_SIMD_INLINE Type Load(void const* at) { return prefix##_loadu_##suffix(static_cast<Type const*>(at)); } \
  static PELNO_SIMD_INLINE void Store(uint8_t* at, Type v) {                                                           \
    prefix##_storeu_##suffix(reinterpret_cast<Type*>(at), v);                                                          \
  }                                                                                                                    \
  static PELNO_SIMD_INLINE Type Or(Type a, Type b) { return prefix##_or_##suffix(a, b); }                              \
  static PELNO_SIMD_INLINE Type Xor(Type a, Type b) { return prefix##_xor_##suffix(a, b); }                            \
  static PELNO_SIMD_INLINE Type And(Type a, Type b) { return prefix##_and_##suffix(a, b); }                            \
  static PELNO_SIMD_INLINE Type OneInEveryByte() { return prefix##_set1_epi8(1); }                                     \
  static PELNO_SIMD_INLINE Type AverageBytes(Type a, Type b) { return prefix##_avg_epu8(a, b); }                       \
  static PELNO_SIMD_INLINE Type SubtractBytes(Type a, Type b) { return prefix##_sub_epi8(a, b); }                      \
  static PELNO_SIMD_INLINE Type AverageWords(Type a, Type b) { return prefix##_avg_epu16(a, b); }                      \
  static PELNO_SIMD_INLINE Type AddWords(Type a, Type b) { return prefix##_add_epi16(a, b); }                          \
  static PELNO_SIMD_INLINE Type RoundedQuarterWords(Type sum) {                                                        \
    return prefix##_srli_epi16(prefix##_add_epi16(sum, prefix##_set1_epi16(2)), 2);                                    \
  }                                                                                                                    \
  /* Odd bytes and words (the even columns) from `even`, the rest from `odd`. */                                       \
  static PELNO_SIMD_INLINE Type EvenColumnBytes(Type odd, Type even) {                                                 \
    return prefix##_blendv_epi8(odd, even, prefix##_set1_epi16(-256));                                                 \
  }                                                                                                                    \
  static PELNO_SIMD_INLINE Type EvenColumnWords(Type odd, Type even) { return prefix##_blend_epi16(odd, even, 0xAA); } \
  static PELNO_SIMD_INLINE Type Shuffle(Type v, uint8_t const(&mask)[32]) {                                            \
    return prefix##_shuffle_epi8(v, Load(mask));                                                                       \
  }

#define PELNO_SIMD_INLINE inline __attribute__((always_inline))

namespace ArenaPixels {

namespace simd {

// Shuffle masks that spread 16 bytes of each colour plane (16 samples of one byte,
// or 8 of two) over 48 bytes of interleaved R, G, B: [piece of 16 bytes][colour][byte],
// twice over, for the two lanes of a 256-bit vector.
struct InterleaveMasks {
  alignas(32) uint8_t bytes[3][3][32];
};

constexpr InterleaveMasks MakeInterleaveMasks(unsigned sampleBytes) {
  InterleaveMasks masks{};
  for (unsigned piece = 0; piece < 3; ++piece) {
    for (unsigned colour = 0; colour < 3; ++colour) {
      for (unsigned i = 0; i < 16; ++i) {
        unsigned const n = 16 * piece + i;
        unsigned const sample = n / sampleBytes;
        bool const ours = sample % 3 == colour;
        auto const from = static_cast<uint8_t>(ours ? sample / 3 * sampleBytes + n % sampleBytes : 0x80);
        masks.bytes[piece][colour][i] = from;
        masks.bytes[piece][colour][i + 16] = from;
      }
    }
  }
  return masks;
}

constexpr InterleaveMasks BYTE_MASKS = MakeInterleaveMasks(1);
constexpr InterleaveMasks WORD_MASKS = MakeInterleaveMasks(2);

template <typename V>
struct Planes {
  typename V::Type r;
  typename V::Type g;
  typename V::Type b;
};

// 3 x V::BYTES bytes of interleaved R, G, B from three planes.
template <typename V>
void StoreInterleaved(Planes<V> const& p, InterleaveMasks const& masks, uint8_t* out) {
  typename V::Type pieces[3];
  for (unsigned piece = 0; piece < 3; ++piece) {
    pieces[piece] = V::Or(V::Or(V::Shuffle(p.r, masks.bytes[piece][0]), V::Shuffle(p.g, masks.bytes[piece][1])),
                          V::Shuffle(p.b, masks.bytes[piece][2]));
  }
  V::StorePieces(pieces[0], pieces[1], pieces[2], out);
}

// The arithmetic of the demosaic on 8-bit samples in bytes or 12-bit ones in 16-bit words.
template <typename V, typename Sample>
struct Samples;

template <typename V>
struct Samples<V, uint8_t> {
  using Type = typename V::Type;
  static Type MeanOf2(Type a, Type b) { return V::AverageBytes(a, b); }
  // (a + b + c + d + 2) / 4 without widening: with p and q the rounded means of a, b
  // and of c, d, the rounded mean of p and q is one too high exactly when p + q is odd
  // and one of the pairs had an odd sum (each such pair was rounded up by a half).
  static Type MeanOf4(Type a, Type b, Type c, Type d) {
    Type const p = V::AverageBytes(a, b);
    Type const q = V::AverageBytes(c, d);
    Type const oddPair = V::Or(V::Xor(a, b), V::Xor(c, d));
    Type const tooHigh = V::And(V::And(oddPair, V::Xor(p, q)), V::OneInEveryByte());
    return V::SubtractBytes(V::AverageBytes(p, q), tooHigh);
  }
  // The even columns' samples from `even`, the odd ones' from `odd`.
  static Type EvenColumns(Type odd, Type even) { return V::EvenColumnBytes(odd, even); }
};

template <typename V>
struct Samples<V, uint16_t> {
  using Type = typename V::Type;
  static Type MeanOf2(Type a, Type b) { return V::AverageWords(a, b); }
  // Four 12-bit samples sum within their words.
  static Type MeanOf4(Type a, Type b, Type c, Type d) {
    return V::RoundedQuarterWords(V::AddWords(V::AddWords(a, b), V::AddWords(c, d)));
  }
  static Type EvenColumns(Type odd, Type even) { return V::EvenColumnWords(odd, even); }
};

// The interior pixels of a block (V::BYTES bytes of samples) from column x, an odd
// column, on.
template <typename V, typename Sample>
Planes<V> Demosaic(Sample const* up, Sample const* row, Sample const* down, std::size_t x, bool redRow) {
  auto const left = V::Load(row + x - 1);
  auto const centre = V::Load(row + x);
  auto const right = V::Load(row + x + 1);
  auto const above = V::Load(up + x);
  auto const below = V::Load(down + x);
  using S = Samples<V, Sample>;
  auto const across = S::MeanOf2(left, right);
  auto const vertical = S::MeanOf2(above, below);
  auto const cross = S::MeanOf4(left, right, above, below);
  auto const diagonal =
      S::MeanOf4(V::Load(up + x - 1), V::Load(up + x + 1), V::Load(down + x - 1), V::Load(down + x + 1));
  if (redRow)
    return {S::EvenColumns(across, centre), S::EvenColumns(centre, cross), S::EvenColumns(vertical, diagonal)};
  return {S::EvenColumns(diagonal, vertical), S::EvenColumns(cross, centre), S::EvenColumns(centre, across)};
}

// 8-bit samples of a plane to 12-bit words: its first and second half.
template <typename V>
Planes<V> WidenedHalf(Planes<V> const& p, bool second) {
  return {V::Widen(p.r, second), V::Widen(p.g, second), V::Widen(p.b, second)};
}

template <typename V>
Planes<V> Narrowed(Planes<V> const& first, Planes<V> const& second) {
  return {V::Narrow(first.r, second.r), V::Narrow(first.g, second.g), V::Narrow(first.b, second.b)};
}

// The interior of a row from column 1 on, as far as whole blocks go; returns the
// first column not done. A block reads one column past its last pixel, which must
// be inside the border.
template <typename V, unsigned OutputBits>
std::size_t BytesRow(uint8_t const* up, uint8_t const* row, uint8_t const* down, std::size_t width, bool redRow,
                     uint8_t* rgb) {
  constexpr std::size_t block = V::BYTES;
  std::size_t x = 1;
  for (; x + block + 1 <= width; x += block) {
    Planes<V> const p = Demosaic<V>(up, row, down, x, redRow);
    if constexpr (OutputBits == 8) {
      StoreInterleaved<V>(p, BYTE_MASKS, rgb + 3 * x);
    } else {
      StoreInterleaved<V>(WidenedHalf<V>(p, false), WORD_MASKS, rgb + 6 * x);
      StoreInterleaved<V>(WidenedHalf<V>(p, true), WORD_MASKS, rgb + 6 * (x + block / 2));
    }
  }
  return x;
}

template <typename V, unsigned OutputBits>
std::size_t WordsRow(uint16_t const* up, uint16_t const* row, uint16_t const* down, std::size_t width, bool redRow,
                     uint8_t* rgb) {
  constexpr std::size_t words = V::BYTES / 2;
  constexpr std::size_t block = OutputBits == 12 ? words : 2 * words;
  std::size_t x = 1;
  for (; x + block + 1 <= width; x += block) {
    if constexpr (OutputBits == 12) {
      StoreInterleaved<V>(Demosaic<V>(up, row, down, x, redRow), WORD_MASKS, rgb + 6 * x);
    } else {
      Planes<V> const first = Demosaic<V>(up, row, down, x, redRow);
      Planes<V> const second = Demosaic<V>(up, row, down, x + words, redRow);
      StoreInterleaved<V>(Narrowed<V>(first, second), BYTE_MASKS, rgb + 3 * x);
    }
  }
  return x;
}

template <typename V, unsigned OutputBits>
std::size_t GreyToRgb(uint8_t const* grey, std::size_t count, uint8_t* rgb) {
  std::size_t i = 0;
  for (; i + V::BYTES <= count; i += V::BYTES) {
    auto const g = V::Load(grey + i);
    Planes<V> const p{g, g, g};
    if constexpr (OutputBits == 8) {
      StoreInterleaved<V>(p, BYTE_MASKS, rgb + 3 * i);
    } else {
      StoreInterleaved<V>(WidenedHalf<V>(p, false), WORD_MASKS, rgb + 6 * i);
      StoreInterleaved<V>(WidenedHalf<V>(p, true), WORD_MASKS, rgb + 6 * (i + V::BYTES / 2));
    }
  }
  return i;
}

template <typename V>
constexpr SimdKernels KERNELS{BytesRow<V, 8>,  BytesRow<V, 12>, WordsRow<V, 8>,
                              WordsRow<V, 12>, GreyToRgb<V, 8>, GreyToRgb<V, 12>};

}  // namespace simd

}  // namespace ArenaPixels
