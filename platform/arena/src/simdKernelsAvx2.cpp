// Built with -mavx2 where the compiler targets x86 (platform/arena/CMakeLists.txt).
#include "simdKernels.h"

#if PELNO_SIMD_KERNELS

#include <immintrin.h>

#include "simdKernelBodies.h"

namespace ArenaPixels {

namespace {

#define PELNO_INLINE inline __attribute__((always_inline))

// 256 bits: two 128-bit lanes, which shuffles, packs and byte shifts keep apart.
struct Avx2Vector {
  using Type = __m256i;
  static constexpr std::size_t BYTES = 32;

  static PELNO_INLINE Type Load(void const* at) { return _mm256_loadu_si256(static_cast<Type const*>(at)); }
  static PELNO_INLINE Type Or(Type a, Type b) { return _mm256_or_si256(a, b); }
  static PELNO_INLINE Type Xor(Type a, Type b) { return _mm256_xor_si256(a, b); }
  static PELNO_INLINE Type And(Type a, Type b) { return _mm256_and_si256(a, b); }
  static PELNO_INLINE Type OneInEveryByte() { return _mm256_set1_epi8(1); }
  static PELNO_INLINE Type AverageBytes(Type a, Type b) { return _mm256_avg_epu8(a, b); }
  static PELNO_INLINE Type SubtractBytes(Type a, Type b) { return _mm256_sub_epi8(a, b); }
  static PELNO_INLINE Type AverageWords(Type a, Type b) { return _mm256_avg_epu16(a, b); }
  static PELNO_INLINE Type AddWords(Type a, Type b) { return _mm256_add_epi16(a, b); }
  static PELNO_INLINE Type RoundedQuarterWords(Type sum) {
    return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
  }
  // Odd bytes and words from `even`, the rest from `odd`.
  static PELNO_INLINE Type EvenColumnBytes(Type odd, Type even) {
    return _mm256_blendv_epi8(odd, even, _mm256_set1_epi16(-256));
  }
  static PELNO_INLINE Type EvenColumnWords(Type odd, Type even) { return _mm256_blend_epi16(odd, even, 0xAA); }
  static PELNO_INLINE Type Shuffle(Type v, uint8_t const (&mask)[32]) { return _mm256_shuffle_epi8(v, Load(mask)); }
  // Each lane made three pieces of its own; the first lane's three come first.
  static PELNO_INLINE void StorePieces(Type piece0, Type piece1, Type piece2, uint8_t* out) {
    _mm256_storeu_si256(reinterpret_cast<Type*>(out), _mm256_permute2x128_si256(piece0, piece1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<Type*>(out + 32), _mm256_permute2x128_si256(piece2, piece0, 0x30));
    _mm256_storeu_si256(reinterpret_cast<Type*>(out + 64), _mm256_permute2x128_si256(piece1, piece2, 0x31));
  }
  // Half of 32 bytes as 16 words of 12 bits.
  static PELNO_INLINE Type Widen(Type bytes, bool second) {
    __m128i const half = second ? _mm256_extracti128_si256(bytes, 1) : _mm256_castsi256_si128(bytes);
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(half), 4);
  }
  // Two runs of 16 words of 12 bits to 32 bytes of their top 8 bits, in order.
  static PELNO_INLINE Type Narrow(Type first, Type second) {
    Type const packed = _mm256_packus_epi16(_mm256_srli_epi16(first, 4), _mm256_srli_epi16(second, 4));
    return _mm256_permute4x64_epi64(packed, 0xD8);
  }
};

}  // namespace

SimdKernels const AVX2_KERNELS = simd::KERNELS<Avx2Vector>;

}  // namespace ArenaPixels

#endif
