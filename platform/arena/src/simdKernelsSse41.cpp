// Built with -msse4.1 where the compiler targets x86 (platform/arena/CMakeLists.txt).
#include "simdKernels.h"

#if PELNO_SIMD_KERNELS

#include <immintrin.h>

#include "simdKernelBodies.h"

namespace ArenaPixels {

namespace {

#define PELNO_INLINE inline __attribute__((always_inline))

struct Sse41Vector {
  using Type = __m128i;
  static constexpr std::size_t BYTES = 16;

  static PELNO_INLINE Type Load(void const* at) { return _mm_loadu_si128(static_cast<Type const*>(at)); }
  static PELNO_INLINE Type Or(Type a, Type b) { return _mm_or_si128(a, b); }
  static PELNO_INLINE Type Xor(Type a, Type b) { return _mm_xor_si128(a, b); }
  static PELNO_INLINE Type And(Type a, Type b) { return _mm_and_si128(a, b); }
  static PELNO_INLINE Type OneInEveryByte() { return _mm_set1_epi8(1); }
  static PELNO_INLINE Type AverageBytes(Type a, Type b) { return _mm_avg_epu8(a, b); }
  static PELNO_INLINE Type SubtractBytes(Type a, Type b) { return _mm_sub_epi8(a, b); }
  static PELNO_INLINE Type AverageWords(Type a, Type b) { return _mm_avg_epu16(a, b); }
  static PELNO_INLINE Type AddWords(Type a, Type b) { return _mm_add_epi16(a, b); }
  static PELNO_INLINE Type RoundedQuarterWords(Type sum) {
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
  }
  // Odd bytes and words from `even`, the rest from `odd`.
  static PELNO_INLINE Type EvenColumnBytes(Type odd, Type even) {
    return _mm_blendv_epi8(odd, even, _mm_set1_epi16(-256));
  }
  static PELNO_INLINE Type EvenColumnWords(Type odd, Type even) { return _mm_blend_epi16(odd, even, 0xAA); }
  static PELNO_INLINE Type Shuffle(Type v, uint8_t const (&mask)[32]) { return _mm_shuffle_epi8(v, Load(mask)); }
  static PELNO_INLINE void StorePieces(Type piece0, Type piece1, Type piece2, uint8_t* out) {
    _mm_storeu_si128(reinterpret_cast<Type*>(out), piece0);
    _mm_storeu_si128(reinterpret_cast<Type*>(out + 16), piece1);
    _mm_storeu_si128(reinterpret_cast<Type*>(out + 32), piece2);
  }
  // Half of 16 bytes as 8 words of 12 bits.
  static PELNO_INLINE Type Widen(Type bytes, bool second) {
    return _mm_slli_epi16(_mm_cvtepu8_epi16(second ? _mm_srli_si128(bytes, 8) : bytes), 4);
  }
  // Two runs of 8 words of 12 bits to 16 bytes of their top 8 bits, in order.
  static PELNO_INLINE Type Narrow(Type first, Type second) {
    return _mm_packus_epi16(_mm_srli_epi16(first, 4), _mm_srli_epi16(second, 4));
  }
};

}  // namespace

SimdKernels const SSE41_KERNELS = simd::KERNELS<Sse41Vector>;

}  // namespace ArenaPixels

#endif
