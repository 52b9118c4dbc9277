// Built with -mavx2 where the compiler targets x86 (platform/arena/CMakeLists.txt).
#include "simdKernels.h"

#if PELNO_SIMD_KERNELS

#include <immintrin.h>

#include "simdKernelBodies.h"

namespace ArenaPixels {

namespace {

// 256 bits: two 128-bit lanes, which shuffles, packs and byte shifts keep apart.
struct Avx2Vector {
  using Type = __m256i;
  static constexpr std::size_t BYTES = 32;

  PELNO_SIMD_VECTOR_MEMBERS(_mm256, si256)

  // Each lane made three pieces of its own; the first lane's three come first.
  static PELNO_SIMD_INLINE void StorePieces(Type piece0, Type piece1, Type piece2, uint8_t* out) {
    Store(out, _mm256_permute2x128_si256(piece0, piece1, 0x20));
    Store(out + 32, _mm256_permute2x128_si256(piece2, piece0, 0x30));
    Store(out + 64, _mm256_permute2x128_si256(piece1, piece2, 0x31));
  }
  // Half of 32 bytes as 16 words of 12 bits.
  static PELNO_SIMD_INLINE Type Widen(Type bytes, bool second) {
    __m128i const half = second ? _mm256_extracti128_si256(bytes, 1) : _mm256_castsi256_si128(bytes);
    return _mm256_slli_epi16(_mm256_cvtepu8_epi16(half), 4);
  }
  // Two runs of 16 words of 12 bits to 32 bytes of their top 8 bits, in order.
  static PELNO_SIMD_INLINE Type Narrow(Type first, Type second) {
    Type const packed = _mm256_packus_epi16(_mm256_srli_epi16(first, 4), _mm256_srli_epi16(second, 4));
    return _mm256_permute4x64_epi64(packed, 0xD8);
  }
};

}  // namespace

SimdKernels const AVX2_KERNELS = simd::KERNELS<Avx2Vector>;

}  // namespace ArenaPixels

#endif
