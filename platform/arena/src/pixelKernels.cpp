#include "pixelKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELNO_PIXELS_AVX2 1
#endif

namespace ArenaPixels {

namespace {

#if PELNO_PIXELS_AVX2
#define PELNO_TARGET_AVX2 __attribute__((target("avx2")))

bool HasAvx2() {
  static bool const has = __builtin_cpu_supports("avx2") != 0;
  return has;
}

// A plain loop as `name`, compiled twice: for the CPU the build targets and, taken
// at run time where the CPU has it, for AVX2, which the compiler vectorises wider.
#define PELNO_LOOP_WITH_AVX2(name, parameters, arguments)                \
  PELNO_TARGET_AVX2 void name##Avx2 parameters { name##Loop arguments; } \
  void name parameters {                                                 \
    if (HasAvx2()) {                                                     \
      name##Avx2 arguments;                                              \
    } else {                                                             \
      name##Loop arguments;                                              \
    }                                                                    \
  }
#else
#define PELNO_LOOP_WITH_AVX2(name, parameters, arguments) \
  void name parameters { name##Loop arguments; }
#endif

#define PELNO_ALWAYS_INLINE inline __attribute__((always_inline))

template <typename Sample>
constexpr unsigned SAMPLE_BITS = sizeof(Sample) == 1 ? 8 : 12;

template <typename Sample, unsigned OutputBits>
unsigned Scaled(unsigned value) {
  if constexpr (OutputBits > SAMPLE_BITS<Sample>) {
    return value << (OutputBits - SAMPLE_BITS<Sample>);
  } else {
    return value >> (SAMPLE_BITS<Sample> - OutputBits);
  }
}

template <unsigned OutputBits>
void PutWord(uint8_t* at, unsigned value) {
  if constexpr (OutputBits == 8) {
    *at = static_cast<uint8_t>(value);
  } else {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
  }
}

template <typename Sample, unsigned OutputBits>
void PutPixel(uint8_t* rgb, std::size_t x, unsigned r, unsigned g, unsigned b) {
  constexpr std::size_t bytes = OutputBits == 8 ? 1 : 2;
  uint8_t* const at = rgb + x * 3 * bytes;
  PutWord<OutputBits>(at, Scaled<Sample, OutputBits>(r));
  PutWord<OutputBits>(at + bytes, Scaled<Sample, OutputBits>(g));
  PutWord<OutputBits>(at + 2 * bytes, Scaled<Sample, OutputBits>(b));
}

// The general rule, for pixels whose neighbourhood the border clips. Colours: 0 red,
// 1 green, 2 blue; a site's colour is its column's parity plus its row's.
template <typename Sample, unsigned OutputBits>
void BorderPixel(Sample const* up, Sample const* row, Sample const* down, std::size_t width, std::size_t x,
                 std::size_t y, uint8_t* rgb) {
  unsigned sum[3] = {};
  unsigned count[3] = {};
  Sample const* const rows[3] = {up, row, down};
  std::size_t const left = x > 0 ? x - 1 : 0;
  std::size_t const right = x + 1 < width ? x + 1 : x;
  for (std::size_t r = 0; r < 3; ++r) {
    if (rows[r] == nullptr) continue;
    auto const rowParity = static_cast<unsigned>((y + r + 1) % 2);
    for (std::size_t nx = left; nx <= right; ++nx) {
      unsigned const colour = static_cast<unsigned>(nx % 2) + rowParity;
      sum[colour] += rows[r][nx];
      ++count[colour];
    }
  }
  unsigned const own = static_cast<unsigned>(x % 2 + y % 2);
  unsigned value[3];
  for (unsigned c = 0; c < 3; ++c) {
    if (c == own) {
      value[c] = row[x];
    } else {
      value[c] = count[c] == 0 ? 0 : (sum[c] + count[c] / 2) / count[c];
    }
  }
  PutPixel<Sample, OutputBits>(rgb, x, value[0], value[1], value[2]);
}

// Inside the border every colour is one fixed mean of two or four neighbours.
template <typename Sample, unsigned OutputBits>
void InteriorPixel(Sample const* up, Sample const* row, Sample const* down, std::size_t x, bool redRow, uint8_t* rgb) {
  unsigned const centre = row[x];
  unsigned const across = (unsigned{row[x - 1]} + row[x + 1] + 1) / 2;
  unsigned const vertical = (unsigned{up[x]} + down[x] + 1) / 2;
  unsigned const cross = (unsigned{row[x - 1]} + row[x + 1] + up[x] + down[x] + 2) / 4;
  unsigned const diagonal = (unsigned{up[x - 1]} + up[x + 1] + down[x - 1] + down[x + 1] + 2) / 4;
  bool const evenColumn = x % 2 == 0;
  if (redRow) {
    if (evenColumn) {
      PutPixel<Sample, OutputBits>(rgb, x, centre, cross, diagonal);
    } else {
      PutPixel<Sample, OutputBits>(rgb, x, across, centre, vertical);
    }
  } else if (evenColumn) {
    PutPixel<Sample, OutputBits>(rgb, x, vertical, centre, across);
  } else {
    PutPixel<Sample, OutputBits>(rgb, x, diagonal, cross, centre);
  }
}

#if PELNO_PIXELS_AVX2

// _mm256_shuffle_epi8 masks that spread the 16 bytes of each colour plane in a
// 128-bit lane (16 samples of one byte, or 8 of two) over the lane's 48 bytes of
// interleaved R, G, B: [piece of 16 bytes][colour][byte], the same for both lanes.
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

PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE __m256i Load(void const* at) {
  return _mm256_loadu_si256(static_cast<__m256i const*>(at));
}

PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE void Store(uint8_t* at, __m256i value) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), value);
}

PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE __m256i Spread(__m256i r, __m256i g, __m256i b, uint8_t const (&masks)[3][32]) {
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_shuffle_epi8(r, Load(masks[0])), _mm256_shuffle_epi8(g, Load(masks[1]))),
      _mm256_shuffle_epi8(b, Load(masks[2])));
}

// 96 bytes of interleaved R, G, B from three planes of 32 bytes.
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE void StoreInterleaved(__m256i r, __m256i g, __m256i b,
                                                            InterleaveMasks const& masks, uint8_t* out) {
  __m256i const piece0 = Spread(r, g, b, masks.bytes[0]);
  __m256i const piece1 = Spread(r, g, b, masks.bytes[1]);
  __m256i const piece2 = Spread(r, g, b, masks.bytes[2]);
  // Each lane made three pieces of its own; the first lane's three come first.
  Store(out, _mm256_permute2x128_si256(piece0, piece1, 0x20));
  Store(out + 32, _mm256_permute2x128_si256(piece2, piece0, 0x30));
  Store(out + 64, _mm256_permute2x128_si256(piece1, piece2, 0x31));
}

struct Planes {
  __m256i r;
  __m256i g;
  __m256i b;
};

// (a + b + c + d + 2) / 4 in bytes. With p and q the rounded means of a, b and of
// c, d, the rounded mean of p and q is one too high exactly when p + q is odd and
// one of the pairs had an odd sum (each such pair was rounded up by a half).
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE __m256i MeanOf4(__m256i a, __m256i b, __m256i c, __m256i d) {
  __m256i const p = _mm256_avg_epu8(a, b);
  __m256i const q = _mm256_avg_epu8(c, d);
  __m256i const oddPair = _mm256_or_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d));
  __m256i const tooHigh = _mm256_and_si256(_mm256_and_si256(oddPair, _mm256_xor_si256(p, q)), _mm256_set1_epi8(1));
  return _mm256_sub_epi8(_mm256_avg_epu8(p, q), tooHigh);
}

// 32 interior pixels of 8-bit samples from column x, an odd column, on.
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE Planes Demosaic32(uint8_t const* up, uint8_t const* row, uint8_t const* down,
                                                        std::size_t x, bool redRow) {
  __m256i const left = Load(row + x - 1);
  __m256i const centre = Load(row + x);
  __m256i const right = Load(row + x + 1);
  __m256i const above = Load(up + x);
  __m256i const below = Load(down + x);
  __m256i const across = _mm256_avg_epu8(left, right);
  __m256i const vertical = _mm256_avg_epu8(above, below);
  __m256i const cross = MeanOf4(left, right, above, below);
  __m256i const diagonal = MeanOf4(Load(up + x - 1), Load(up + x + 1), Load(down + x - 1), Load(down + x + 1));
  // Odd bytes are the even columns.
  __m256i const even = _mm256_set1_epi16(-256);
  if (redRow) {
    return {_mm256_blendv_epi8(across, centre, even), _mm256_blendv_epi8(centre, cross, even),
            _mm256_blendv_epi8(vertical, diagonal, even)};
  }
  return {_mm256_blendv_epi8(diagonal, vertical, even), _mm256_blendv_epi8(cross, centre, even),
          _mm256_blendv_epi8(centre, across, even)};
}

// 16 interior pixels of 12-bit samples from column x, an odd column, on. Sums of four
// 12-bit samples fit in 16 bits.
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE Planes Demosaic16(uint16_t const* up, uint16_t const* row, uint16_t const* down,
                                                        std::size_t x, bool redRow) {
  __m256i const left = Load(row + x - 1);
  __m256i const centre = Load(row + x);
  __m256i const right = Load(row + x + 1);
  __m256i const above = Load(up + x);
  __m256i const below = Load(down + x);
  __m256i const two = _mm256_set1_epi16(2);
  __m256i const across = _mm256_avg_epu16(left, right);
  __m256i const vertical = _mm256_avg_epu16(above, below);
  __m256i const cross = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(left, right), _mm256_add_epi16(above, below)), two), 2);
  __m256i const diagonal =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(Load(up + x - 1), Load(up + x + 1)),
                                                          _mm256_add_epi16(Load(down + x - 1), Load(down + x + 1))),
                                         two),
                        2);
  // Odd words are the even columns.
  if (redRow) {
    return {_mm256_blend_epi16(across, centre, 0xAA), _mm256_blend_epi16(centre, cross, 0xAA),
            _mm256_blend_epi16(vertical, diagonal, 0xAA)};
  }
  return {_mm256_blend_epi16(diagonal, vertical, 0xAA), _mm256_blend_epi16(cross, centre, 0xAA),
          _mm256_blend_epi16(centre, across, 0xAA)};
}

// 16 bytes to 16 words of 12 bits.
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE __m256i Widen(__m128i bytes) {
  return _mm256_slli_epi16(_mm256_cvtepu8_epi16(bytes), 4);
}

// Two runs of 16 words of 12 bits to 32 bytes of their top 8 bits, in order.
PELNO_TARGET_AVX2 PELNO_ALWAYS_INLINE __m256i Narrow(__m256i first, __m256i second) {
  __m256i const packed = _mm256_packus_epi16(_mm256_srli_epi16(first, 4), _mm256_srli_epi16(second, 4));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// The interior of a row from column 1 on, as far as whole blocks go; returns the
// first column not done.
template <typename Sample, unsigned OutputBits>
PELNO_TARGET_AVX2 std::size_t DemosaicInteriorAvx2(Sample const* up, Sample const* row, Sample const* down,
                                                   std::size_t width, bool redRow, uint8_t* rgb) {
  // A block reads one column past its last pixel, which must be inside the border.
  constexpr std::size_t block = sizeof(Sample) == 2 && OutputBits == 12 ? 16 : 32;
  std::size_t x = 1;
  for (; x + block + 1 <= width; x += block) {
    if constexpr (sizeof(Sample) == 1) {
      Planes const p = Demosaic32(up, row, down, x, redRow);
      if constexpr (OutputBits == 8) {
        StoreInterleaved(p.r, p.g, p.b, BYTE_MASKS, rgb + 3 * x);
      } else {
        StoreInterleaved(Widen(_mm256_castsi256_si128(p.r)), Widen(_mm256_castsi256_si128(p.g)),
                         Widen(_mm256_castsi256_si128(p.b)), WORD_MASKS, rgb + 6 * x);
        StoreInterleaved(Widen(_mm256_extracti128_si256(p.r, 1)), Widen(_mm256_extracti128_si256(p.g, 1)),
                         Widen(_mm256_extracti128_si256(p.b, 1)), WORD_MASKS, rgb + 6 * (x + 16));
      }
    } else if constexpr (OutputBits == 12) {
      Planes const p = Demosaic16(up, row, down, x, redRow);
      StoreInterleaved(p.r, p.g, p.b, WORD_MASKS, rgb + 6 * x);
    } else {
      Planes const a = Demosaic16(up, row, down, x, redRow);
      Planes const b = Demosaic16(up, row, down, x + 16, redRow);
      StoreInterleaved(Narrow(a.r, b.r), Narrow(a.g, b.g), Narrow(a.b, b.b), BYTE_MASKS, rgb + 3 * x);
    }
  }
  return x;
}

// Grey to RGB from sample 0 on, as far as whole blocks of 32 go; returns the first sample not done.
template <unsigned OutputBits>
PELNO_TARGET_AVX2 std::size_t GreyToRgbAvx2(uint8_t const* grey, std::size_t count, uint8_t* rgb) {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m256i const g = Load(grey + i);
    if constexpr (OutputBits == 8) {
      StoreInterleaved(g, g, g, BYTE_MASKS, rgb + 3 * i);
    } else {
      __m256i const first = Widen(_mm256_castsi256_si128(g));
      __m256i const second = Widen(_mm256_extracti128_si256(g, 1));
      StoreInterleaved(first, first, first, WORD_MASKS, rgb + 6 * i);
      StoreInterleaved(second, second, second, WORD_MASKS, rgb + 6 * (i + 16));
    }
  }
  return i;
}

#endif  // PELNO_PIXELS_AVX2

PELNO_ALWAYS_INLINE void UnpackWords12Loop(uint8_t const* bytes, std::size_t count, uint16_t* samples) {
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<uint16_t>((bytes[2 * i] | (bytes[2 * i + 1] << 8)) & 0xFFF);
  }
}

template <Packing packing>
unsigned FirstOfGroup(uint8_t const* group) {
  if constexpr (packing == Packing::GigEVision) {
    return (unsigned{group[0]} << 4) | (group[1] & 0xFu);
  } else {
    return group[0] | ((group[1] & 0xFu) << 8);
  }
}

unsigned SecondOfGroup(uint8_t const* group) { return (unsigned{group[2]} << 4) | (group[1] >> 4); }

template <Packing packing>
PELNO_ALWAYS_INLINE void UnpackPacked12Loop(uint8_t const* bytes, std::size_t first, std::size_t count,
                                            uint16_t* samples) {
  std::size_t i = first;
  std::size_t const end = first + count;
  if (i % 2 == 1 && i < end) {
    *samples++ = static_cast<uint16_t>(SecondOfGroup(bytes + i / 2 * 3));
    ++i;
  }
  uint8_t const* group = bytes + i / 2 * 3;
  std::size_t const pairs = (end - i) / 2;
  for (std::size_t k = 0; k < pairs; ++k, group += 3) {
    samples[2 * k] = static_cast<uint16_t>(FirstOfGroup<packing>(group));
    samples[2 * k + 1] = static_cast<uint16_t>(SecondOfGroup(group));
  }
  // An odd run ends on the first sample of a group, whose bytes are the group's first two.
  if ((end - i) % 2 == 1) samples[2 * pairs] = static_cast<uint16_t>(FirstOfGroup<packing>(group));
}

PELNO_ALWAYS_INLINE void UnpackGigEVisionLoop(uint8_t const* bytes, std::size_t first, std::size_t count,
                                              uint16_t* samples) {
  UnpackPacked12Loop<Packing::GigEVision>(bytes, first, count, samples);
}

PELNO_ALWAYS_INLINE void UnpackPfncLoop(uint8_t const* bytes, std::size_t first, std::size_t count, uint16_t* samples) {
  UnpackPacked12Loop<Packing::Pfnc>(bytes, first, count, samples);
}

PELNO_ALWAYS_INLINE void Widen8To12Loop(uint8_t const* in, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) PutWord<12>(out + 2 * i, unsigned{in[i]} << 4);
}

PELNO_ALWAYS_INLINE void Narrow12To8Loop(uint8_t const* in, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint8_t>((in[2 * i] >> 4) | ((in[2 * i + 1] & 0xF) << 4));
  }
}

PELNO_ALWAYS_INLINE void MaskWords12Loop(uint8_t const* in, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = in[2 * i];
    out[2 * i + 1] = static_cast<uint8_t>(in[2 * i + 1] & 0xF);
  }
}

PELNO_LOOP_WITH_AVX2(UnpackGigEVision, (uint8_t const* bytes, std::size_t first, std::size_t count, uint16_t* samples),
                     (bytes, first, count, samples))
PELNO_LOOP_WITH_AVX2(UnpackPfnc, (uint8_t const* bytes, std::size_t first, std::size_t count, uint16_t* samples),
                     (bytes, first, count, samples))

}  // namespace

PELNO_LOOP_WITH_AVX2(UnpackWords12, (uint8_t const* bytes, std::size_t count, uint16_t* samples),
                     (bytes, count, samples))
PELNO_LOOP_WITH_AVX2(Widen8To12, (uint8_t const* in, std::size_t count, uint8_t* out), (in, count, out))
PELNO_LOOP_WITH_AVX2(Narrow12To8, (uint8_t const* in, std::size_t count, uint8_t* out), (in, count, out))
PELNO_LOOP_WITH_AVX2(MaskWords12, (uint8_t const* in, std::size_t count, uint8_t* out), (in, count, out))

void UnpackPacked12(Packing packing, uint8_t const* bytes, std::size_t first, std::size_t count, uint16_t* samples) {
  if (packing == Packing::GigEVision) {
    UnpackGigEVision(bytes, first, count, samples);
  } else {
    UnpackPfnc(bytes, first, count, samples);
  }
}

template <unsigned OutputBits>
void GreyToRgb(uint8_t const* grey, std::size_t count, uint8_t* rgb) {
  std::size_t i = 0;
#if PELNO_PIXELS_AVX2
  if (HasAvx2()) i = GreyToRgbAvx2<OutputBits>(grey, count, rgb);
#endif
  for (; i < count; ++i) PutPixel<uint8_t, OutputBits>(rgb, i, grey[i], grey[i], grey[i]);
}

template <typename Sample, unsigned OutputBits>
void DemosaicRow(Sample const* up, Sample const* row, Sample const* down, std::size_t width, std::size_t y,
                 uint8_t* rgb) {
  if (up == nullptr || down == nullptr) {
    for (std::size_t x = 0; x < width; ++x) BorderPixel<Sample, OutputBits>(up, row, down, width, x, y, rgb);
    return;
  }
  bool const redRow = y % 2 == 0;
  std::size_t x = 1;
#if PELNO_PIXELS_AVX2
  if (HasAvx2()) x = DemosaicInteriorAvx2<Sample, OutputBits>(up, row, down, width, redRow, rgb);
#endif
  for (; x + 1 < width; ++x) InteriorPixel<Sample, OutputBits>(up, row, down, x, redRow, rgb);
  BorderPixel<Sample, OutputBits>(up, row, down, width, 0, y, rgb);
  if (width > 1) BorderPixel<Sample, OutputBits>(up, row, down, width, width - 1, y, rgb);
}

template void DemosaicRow<uint8_t, 8>(uint8_t const*, uint8_t const*, uint8_t const*, std::size_t, std::size_t,
                                      uint8_t*);
template void DemosaicRow<uint8_t, 12>(uint8_t const*, uint8_t const*, uint8_t const*, std::size_t, std::size_t,
                                       uint8_t*);
template void DemosaicRow<uint16_t, 8>(uint16_t const*, uint16_t const*, uint16_t const*, std::size_t, std::size_t,
                                       uint8_t*);
template void DemosaicRow<uint16_t, 12>(uint16_t const*, uint16_t const*, uint16_t const*, std::size_t, std::size_t,
                                        uint8_t*);
template void GreyToRgb<8>(uint8_t const*, std::size_t, uint8_t*);
template void GreyToRgb<12>(uint8_t const*, std::size_t, uint8_t*);

}  // namespace ArenaPixels
