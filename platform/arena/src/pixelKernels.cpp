/*
 * Scalar and dispatched inner loops for the image conversions: unpacking 12-bit words and packed
 * pairs, widening and narrowing between 8 and 12 bits, Mono8 to RGB, and one row of the bilinear
 * RGGB demosaic. Each entry point asks SimdInUse, the lesser of what the CPU reports and what
 * LimitSimd allows, whether to take an AVX2-compiled copy of its plain loop or a table of SIMD
 * kernels. The kernels do whole blocks and return where they stopped, and the plain per-pixel code
 * finishes the rest. DemosaicRow sends rows without both neighbours, and the first and last column
 * of every row, through the clipped border rule.
 */
#include "pixelKernels.h"

#include <algorithm>
#include <atomic>

#include "simdKernels.h"

namespace ArenaPixels {

namespace {

// Probed once, on the first call; a build without SIMD kernels always reports None.
Simd CpuSimd() {
#if PELNO_SIMD_KERNELS
  static Simd const cpu = __builtin_cpu_supports("avx2")     ? Simd::Avx2
                          : __builtin_cpu_supports("sse4.1") ? Simd::Sse41
                                                             : Simd::None;
  return cpu;
#else
  return Simd::None;
#endif
}

// Starts at the widest, so until LimitSimd is called SimdInUse is whatever the CPU has; relaxed
// order suffices because no other data is ordered by it.
std::atomic<Simd> widestAllowed{Simd::Avx2};

// Null where the plain loops do it all.
SimdKernels const* Kernels() {
#if PELNO_SIMD_KERNELS
  // None gives null, and so does a build without SIMD kernels; callers then run their plain loops
  // from the first column.
  switch (SimdInUse()) {
    case Simd::Avx2: return &AVX2_KERNELS;
    case Simd::Sse41: return &SSE41_KERNELS;
    case Simd::None: break;
  }
#endif
  return nullptr;
}

#if PELNO_SIMD_KERNELS
#define PELNO_TARGET_AVX2 __attribute__((target("avx2")))

// A plain loop as `name`, compiled twice: for the CPU the build targets and, taken
// at run time where the CPU has it, for AVX2, which the compiler vectorises wider.
#define PELNO_LOOP_WITH_AVX2(name, parameters, arguments)                \
  PELNO_TARGET_AVX2 void name##Avx2 parameters { name##Loop arguments; } \
  void name parameters {                                                 \
    if (SimdInUse() == Simd::Avx2) {                                     \
      name##Avx2 arguments;                                              \
    } else {                                                             \
      name##Loop arguments;                                              \
    }                                                                    \
  }
#else
#define PELNO_LOOP_WITH_AVX2(name, parameters, arguments) \
  void name parameters { name##Loop arguments; }
#endif

// The loops are forced inline so that each copy the macro makes is compiled with the instruction
// set of the function it lands in.
#define PELNO_ALWAYS_INLINE inline __attribute__((always_inline))

// 8 bits for byte samples, 12 for the 16-bit words that carry 12-bit ones.
template <typename Sample>
constexpr unsigned SAMPLE_BITS = sizeof(Sample) == 1 ? 8 : 12;

// 8 to 12 bits multiplies by 16 (255 becomes 4080), 12 to 8 drops the low four bits (4095 becomes
// 255), and equal widths shift by zero.
template <typename Sample, unsigned OutputBits>
unsigned Scaled(unsigned value) {
  if constexpr (OutputBits > SAMPLE_BITS<Sample>) {
    return value << (OutputBits - SAMPLE_BITS<Sample>);
  } else {
    return value >> (SAMPLE_BITS<Sample> - OutputBits);
  }
}

// 12-bit output is a little-endian 16-bit word, low byte first.
template <unsigned OutputBits>
void PutWord(uint8_t* at, unsigned value) {
  if constexpr (OutputBits == 8) {
    *at = static_cast<uint8_t>(value);
  } else {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
  }
}

// x counts pixels, so pixel x starts 3 × x samples in; with 12-bit output each sample is two
// bytes, and pixel 5 starts at byte 30.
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
  // The columns are clipped to the image, so a width of 1 looks only at column 0.
  std::size_t const left = x > 0 ? x - 1 : 0;
  std::size_t const right = x + 1 < width ? x + 1 : x;
  for (std::size_t r = 0; r < 3; ++r) {
    if (rows[r] == nullptr) continue;
    // rows[r] is image row y - 1 + r, whose parity this equals; a null row (above the top or below
    // the bottom) adds nothing.
    auto const rowParity = static_cast<unsigned>((y + r + 1) % 2);
    for (std::size_t nx = left; nx <= right; ++nx) {
      unsigned const colour = static_cast<unsigned>(nx % 2) + rowParity;
      sum[colour] += rows[r][nx];
      ++count[colour];
    }
  }
  // The site's own colour is always its own sample, never a mean; the others are rounded half up.
  // At (0, 0) with no row above, green is the mean of row[1] and down[0], and blue is down[1]
  // alone.
  unsigned const own = static_cast<unsigned>(x % 2 + y % 2);
  unsigned value[3];
  for (unsigned c = 0; c < 3; ++c) {
    if (c == own) {
      value[c] = row[x];
    } else {
      // A colour with no site in range, as in a 1 × 1 image, gives 0.
      value[c] = count[c] == 0 ? 0 : (sum[c] + count[c] / 2) / count[c];
    }
  }
  PutPixel<Sample, OutputBits>(rgb, x, value[0], value[1], value[2]);
}

// Inside the border every colour is one fixed mean of two or four neighbours.
template <typename Sample, unsigned OutputBits>
void InteriorPixel(Sample const* up, Sample const* row, Sample const* down, std::size_t x, bool redRow, uint8_t* rgb) {
  // Rounding by half the divisor matches BorderPixel, so an interior pixel gets the same value
  // either rule would give.
  unsigned const centre = row[x];
  unsigned const across = (unsigned{row[x - 1]} + row[x + 1] + 1) / 2;
  unsigned const vertical = (unsigned{up[x]} + down[x] + 1) / 2;
  unsigned const cross = (unsigned{row[x - 1]} + row[x + 1] + up[x] + down[x] + 2) / 4;
  unsigned const diagonal = (unsigned{up[x - 1]} + up[x + 1] + down[x - 1] + down[x + 1] + 2) / 4;
  bool const evenColumn = x % 2 == 0;
  // Even rows are red rows. There an even column is a red site (green from the cross, blue from
  // the diagonals) and an odd column is green (red across, blue vertical); in a blue row an even
  // column is green (red vertical, blue across) and an odd one blue.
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

// Word i is bytes 2i and 2i + 1, low byte first; the top four bits are dropped, so 65535 reads as
// 4095.
PELNO_ALWAYS_INLINE void UnpackWords12Loop(uint8_t const* bytes, std::size_t count, uint16_t* samples) {
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<uint16_t>((bytes[2 * i] | (bytes[2 * i + 1] << 8)) & 0xFFF);
  }
}

// Sample 2k is in bytes 3k and 3k + 1. GigEVision takes the first byte as the high eight bits and
// the middle byte's low nibble as the low four; Pfnc reverses them. Bytes 18, 52, 86 give 292 (18
// × 16 + 4) and 1042 (18 + 4 × 256).
template <Packing packing>
unsigned FirstOfGroup(uint8_t const* group) {
  if constexpr (packing == Packing::GigEVision) {
    return (unsigned{group[0]} << 4) | (group[1] & 0xFu);
  } else {
    return group[0] | ((group[1] & 0xFu) << 8);
  }
}

// The same in both packings: the last byte gives the high bits and the middle byte's high nibble
// the low ones, so bytes 18, 52, 86 give 86 × 16 + 3 = 1379.
unsigned SecondOfGroup(uint8_t const* group) { return (unsigned{group[2]} << 4) | (group[1] >> 4); }

template <Packing packing>
PELNO_ALWAYS_INLINE void UnpackPacked12Loop(uint8_t const* bytes, std::size_t first, std::size_t count,
                                            uint16_t* samples) {
  // An odd first sample begins mid-group, so it is taken alone and samples moves on by one,
  // leaving the rest to start on a group boundary. With first 3 and count 4, sample 3 comes from
  // the group at byte 3, samples 4 and 5 from byte 6, and sample 6 is the first of the group at
  // byte 9.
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

// Bits 4 to 7 of the low byte and the high byte's low nibble are bits 4 to 11 of the sample, so
// the word's top four bits are ignored: 4095 gives 255, 4096 gives 0.
PELNO_ALWAYS_INLINE void Narrow12To8Loop(uint8_t const* in, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint8_t>((in[2 * i] >> 4) | ((in[2 * i + 1] & 0xF) << 4));
  }
}

// The low byte is copied whole; only the top nibble of the high byte is cleared.
PELNO_ALWAYS_INLINE void MaskWords12Loop(uint8_t const* in, std::size_t count, uint8_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = in[2 * i];
    out[2 * i + 1] = static_cast<uint8_t>(in[2 * i + 1] & 0xF);
  }
}

// Internal to this file, reached only through UnpackPacked12.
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
  // The packing is tested once per run, not per sample, so each loop is specialised to one bit
  // layout.
  if (packing == Packing::GigEVision) {
    UnpackGigEVision(bytes, first, count, samples);
  } else {
    UnpackPfnc(bytes, first, count, samples);
  }
}

template <unsigned OutputBits>
void GreyToRgb(uint8_t const* grey, std::size_t count, uint8_t* rgb) {
  std::size_t i = 0;
  // A kernel converts whole blocks and returns the first sample it left; the loop does the
  // remainder, or everything when there are no kernels.
  if (SimdKernels const* kernels = Kernels()) {
    i = (OutputBits == 8 ? kernels->greyToRgb8 : kernels->greyToRgb12)(grey, count, rgb);
  }
  for (; i < count; ++i) PutPixel<uint8_t, OutputBits>(rgb, i, grey[i], grey[i], grey[i]);
}

template <typename Sample, unsigned OutputBits>
void DemosaicRow(Sample const* up, Sample const* row, Sample const* down, std::size_t width, std::size_t y,
                 uint8_t* rgb) {
  // The first and last rows of the image lack a neighbour row, so every pixel there takes the
  // clipped rule.
  if (up == nullptr || down == nullptr) {
    for (std::size_t x = 0; x < width; ++x) BorderPixel<Sample, OutputBits>(up, row, down, width, x, y, rgb);
    return;
  }
  bool const redRow = y % 2 == 0;
  // Interior columns run from 1 to width - 2; the kernels also start at 1, return the first column
  // they did not do, and read at most one column past their last pixel.
  std::size_t x = 1;
  if (SimdKernels const* kernels = Kernels()) {
    if constexpr (sizeof(Sample) == 1) {
      x = (OutputBits == 8 ? kernels->bytesToRgb8 : kernels->bytesToRgb12)(up, row, down, width, redRow, rgb);
    } else {
      x = (OutputBits == 8 ? kernels->wordsToRgb8 : kernels->wordsToRgb12)(up, row, down, width, redRow, rgb);
    }
  }
  for (; x + 1 < width; ++x) InteriorPixel<Sample, OutputBits>(up, row, down, x, redRow, rgb);
  // Columns 0 and width - 1 each miss a neighbour on one side; the width check keeps a one-column
  // image from writing column 0 twice.
  BorderPixel<Sample, OutputBits>(up, row, down, width, 0, y, rgb);
  if (width > 1) BorderPixel<Sample, OutputBits>(up, row, down, width, width - 1, y, rgb);
}

// std::min works because the enum runs from narrowest to widest, so LimitSimd can only narrow what
// the CPU has, never widen it.
Simd SimdInUse() { return std::min(CpuSimd(), widestAllowed.load(std::memory_order_relaxed)); }

// Takes effect on the next call of any entry point, since each one consults SimdInUse anew.
void LimitSimd(Simd widest) { widestAllowed.store(widest, std::memory_order_relaxed); }

// The templates are defined only in this file, so these six instantiations are the only ones
// callers can link to.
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
