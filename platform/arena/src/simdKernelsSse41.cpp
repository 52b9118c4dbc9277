// Built with -msse4.1 where the compiler targets x86 (platform/arena/CMakeLists.txt).
#include "simdKernels.h"

#if PELNO_SIMD_KERNELS

#include <immintrin.h>

#include "simdKernelBodies.h"

namespace ArenaPixels {

namespace {

struct Sse41Vector {
  using Type = __m128i;
  static constexpr std::size_t BYTES = 16;

  PELNO_SIMD_VECTOR_MEMBERS(_mm, si128)

  static PELNO_SIMD_INLINE void StorePieces(Type piece0, Type piece1, Type piece2, uint8_t* out) {
    Store(out, piece0);
    Store(out + 16, piece1);
    Store(out + 32, piece2);
  }
  // Half of 16 bytes as 8 words of 12 bits.
  static PELNO_SIMD_INLINE Type Widen(Type bytes, bool second) {
    return _mm_slli_epi16(_mm_cvtepu8_epi16(second ? _mm_srli_si128(bytes, 8) : bytes), 4);
  }
  // Two runs of 8 words of 12 bits to 16 bytes of their top 8 bits, in order.
  static PELNO_SIMD_INLINE Type Narrow(Type first, Type second) {
    return _mm_packus_epi16(_mm_srli_epi16(first, 4), _mm_srli_epi16(second, 4));
  }
};

}  // namespace

SimdKernels const SSE41_KERNELS = simd::KERNELS<Sse41Vector>;

}  // namespace ArenaPixels

#endif
