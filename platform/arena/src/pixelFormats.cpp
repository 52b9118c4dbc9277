/*
 * Describes the supported pixel layouts and moves samples between them. FindFormat looks a layout
 * up by code or name in one table, and BytesForSamples sizes buffers. Pack and Unpack translate
 * between 16-bit samples and 8-bit, 16-bit or 12-bit packed bytes, using one of two 12-bit
 * packings chosen by PackingOf. ConvertPixelsInto turns a buffer into RGB by demosaicing or grey
 * expansion, or rewrites it in its own layout; for wide mosaics, UnpackedRows feeds the
 * demosaicing a sliding window of three unpacked rows.
 */
#include "pixelFormats.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "pixelKernels.h"

namespace ArenaPixels {

namespace {

constexpr uint64_t BAYER_RG8 = 0x01080009;
constexpr uint64_t BAYER_RG12_PACKED = 0x010C002B;

// A format absent from this table is unsupported by every lookup, size calculation and conversion
// here.
FormatInfo const FORMATS[] = {
    {0x01080001, "Mono8", 8, 1, 8, false},
    {BAYER_RG8, "BayerRG8", 8, 1, 8, true},
    {0x01100011, "BayerRG12", 16, 1, 12, true},
    {BAYER_RG12_PACKED, "BayerRG12Packed", 12, 1, 12, true},  // GigE Vision packing
    {0x010C0059, "BayerRG12p", 12, 1, 12, true},              // PFNC lsb-first packing
    {0x02180014, "RGB8", 24, 3, 8, false},
    {0x0230001A, "RGB12", 48, 3, 12, false},
};

// Only BayerRG12Packed uses the GigE Vision packing; every other format gets the PFNC packing,
// which matters only for the 12-bit layouts.
Packing PackingOf(FormatInfo const& format) {
  return format.code == BAYER_RG12_PACKED ? Packing::GigEVision : Packing::Pfnc;
}

}  // namespace

FormatInfo const* FindFormat(uint64_t code) {
  for (auto const& format : FORMATS) {
    if (format.code == code) return &format;
  }
  return nullptr;
}

FormatInfo const* FindFormat(std::string const& name) {
  for (auto const& format : FORMATS) {
    if (name == format.name) return &format;
  }
  return nullptr;
}

// Bits per sample are bitsPerPixel over channels, rounded up to whole bytes: three 12-bit samples
// need (36 + 7) / 8 = 5 bytes.
std::size_t BytesForSamples(FormatInfo const& format, std::size_t samples) {
  unsigned const bitsPerSample = format.bitsPerPixel / format.channels;
  return (samples * bitsPerSample + 7) / 8;
}

std::vector<uint8_t> Pack(FormatInfo const& format, std::vector<uint16_t> const& samples) {
  std::vector<uint8_t> bytes(BytesForSamples(format, samples.size()), 0);
  // Bits above sampleBits are dropped, so 0x1ABC becomes 0xABC for 12-bit samples.
  auto const mask = static_cast<uint16_t>((1u << format.sampleBits) - 1);
  std::size_t const count = samples.size();
  switch (format.bitsPerPixel / format.channels) {
    case 8:
      for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(samples[i] & mask);
      break;
    case 16:
      for (std::size_t i = 0; i < count; ++i) {
        // 16-bit samples are stored little-endian, low byte first.
        bytes[2 * i] = static_cast<uint8_t>(samples[i] & mask);
        bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] & mask) >> 8);
      }
      break;
    default: {
      bool const gigEVision = format.code == BAYER_RG12_PACKED;
      for (std::size_t i = 0; i < count; i += 2) {
        // Each pair of 12-bit samples shares three bytes.
        uint8_t* const group = &bytes[i / 2 * 3];
        unsigned const first = samples[i] & mask;
        // An odd count ends on the first sample of a group: the middle byte's high nibble stays zero.
        unsigned const second = i + 1 < count ? samples[i + 1] & mask : 0;
        if (gigEVision) {
          // Most significant bits in the outer bytes, the low nibbles shared in the middle.
          group[0] = static_cast<uint8_t>(first >> 4);
          // The samples 0xABC and 0x123 give the bytes 0xAB, 0x3C, 0x12 here; the PFNC branch
          // gives 0xBC, 0x3A, 0x12.
          group[1] = static_cast<uint8_t>((first & 0xF) | (second & 0xF) << 4);
        } else {
          // A little-endian bit stream, least significant bits first.
          group[0] = static_cast<uint8_t>(first);
          group[1] = static_cast<uint8_t>((first >> 8) | (second & 0xF) << 4);
        }
        // An odd count ends two bytes into its group, where a third byte would lie past the
        // buffer.
        if (i + 1 < count) group[2] = static_cast<uint8_t>(second >> 4);
      }
    }
  }
  return bytes;
}

std::vector<uint16_t> Unpack(FormatInfo const& format, std::vector<uint8_t> const& bytes, std::size_t sampleCount) {
  // Input may be longer than needed; only the bytes of the first sampleCount samples are read.
  if (bytes.size() < BytesForSamples(format, sampleCount)) {
    throw std::invalid_argument("too few bytes for " + std::to_string(sampleCount) + " samples");
  }
  std::vector<uint16_t> samples(sampleCount);
  switch (format.bitsPerPixel / format.channels) {
    case 8: std::copy_n(bytes.begin(), sampleCount, samples.begin()); break;
    case 16: UnpackWords12(bytes.data(), sampleCount, samples.data()); break;
    default: UnpackPacked12(PackingOf(format), bytes.data(), 0, sampleCount, samples.data());
  }
  return samples;
}

namespace {

// Rows of 12-bit samples as the demosaicing asks for them, top to bottom, each
// unpacked once into the one of three rows it replaces.
class UnpackedRows {
 public:
  UnpackedRows(FormatInfo const& format, uint8_t const* data, std::size_t width)
      : format(format), data(data), width(width), rows(3 * width) {}

  // Row y lives in slot y % 3, so rows y-1, y and y+1 never collide, and held starts at SIZE_MAX
  // so each slot's first request unpacks. At y = 4, rows 3 and 4 are already held and only row 5
  // is unpacked, over row 2.
  uint16_t const* Row(std::size_t y) {
    std::size_t const slot = y % 3;
    uint16_t* const row = rows.data() + slot * width;
    if (held[slot] != y) {
      if (format.bitsPerPixel == 16) {
        // 16-bit rows start 2 * width bytes apart; packed rows are located by sample offset
        // instead.
        UnpackWords12(data + 2 * y * width, width, row);
      } else {
        UnpackPacked12(PackingOf(format), data, y * width, width, row);
      }
      held[slot] = y;
    }
    return row;
  }

 private:
  FormatInfo const& format;
  uint8_t const* data;
  std::size_t width;
  std::vector<uint16_t> rows;
  std::size_t held[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
};

template <typename Sample, unsigned OutputBits, typename RowAt>
void DemosaicRows(RowAt rowAt, std::size_t width, std::size_t height, uint8_t* rgb) {
  // Output rows take 3 bytes per pixel for 8-bit output and 6 otherwise, so a 4-pixel row at 12
  // bits takes 24 bytes.
  std::size_t const rowBytes = width * 3 * (OutputBits == 8 ? 1 : 2);
  for (std::size_t y = 0; y < height; ++y) {
    // The first and last rows pass null for their missing neighbour row.
    Sample const* const up = y > 0 ? rowAt(y - 1) : nullptr;
    Sample const* const row = rowAt(y);
    Sample const* const down = y + 1 < height ? rowAt(y + 1) : nullptr;
    DemosaicRow<Sample, OutputBits>(up, row, down, width, y, rgb + y * rowBytes);
  }
}

template <unsigned OutputBits>
void Demosaic(FormatInfo const& source, uint8_t const* data, std::size_t width, std::size_t height, uint8_t* rgb) {
  if (source.bitsPerPixel == 8) {
    // 8-bit mosaics are read in place; wider ones go through UnpackedRows.
    DemosaicRows<uint8_t, OutputBits>([&](std::size_t y) { return data + y * width; }, width, height, rgb);
  } else {
    UnpackedRows rows(source, data, width);
    DemosaicRows<uint16_t, OutputBits>([&](std::size_t y) { return rows.Row(y); }, width, height, rgb);
  }
}

}  // namespace

void ConvertPixelsInto(FormatInfo const& source, uint8_t const* data, std::size_t size, std::size_t width,
                       std::size_t height, FormatInfo const& target, uint8_t* out) {
  bool const toRgb = target.channels == 3 && !target.bayer;
  // The same rule as CheckedConversion: anything else throws std::invalid_argument.
  if (!toRgb && source.code != target.code) {
    throw std::invalid_argument(std::string("no conversion from ") + source.name + " to " + target.name);
  }
  std::size_t const pixels = width * height;
  std::size_t const needed = BytesForSamples(source, pixels * source.channels);
  if (size < needed) {
    // Bytes the buffer does not hold read as zero.
    std::vector<uint8_t> whole(needed, 0);
    std::copy_n(data, size, whole.begin());
    // The recursive call gets size equal to needed, so it does not pad again.
    ConvertPixelsInto(source, whole.data(), needed, width, height, target, out);
    return;
  }
  if (source.bayer && toRgb) {
    if (target.sampleBits == 8) {
      Demosaic<8>(source, data, width, height, out);
    } else {
      Demosaic<12>(source, data, width, height, out);
    }
  } else if (source.channels == 1 && toRgb) {
    // Mono8, the one mono layout.
    if (target.sampleBits == 8) {
      GreyToRgb<8>(data, pixels, out);
    } else {
      GreyToRgb<12>(data, pixels, out);
    }
  } else if (source.bitsPerPixel / source.channels == 12) {
    // The same packed layout: only the unused nibble after an odd count of samples changes (to zero).
    std::copy_n(data, needed, out);
    // With 3 pixels of 12 bits, needed is 5, and the high nibble of the fifth byte is cleared.
    if (pixels % 2 == 1) out[needed - 1] &= 0x0F;
  } else {
    std::size_t const samples = pixels * source.channels;
    bool const wordsIn = source.bitsPerPixel / source.channels == 16;
    bool const wordsOut = target.bitsPerPixel / target.channels == 16;
    // 16-bit samples in and out are masked, 16 to 8 narrowed, 8 to 16 widened, and 8 to 8 copied.
    if (wordsIn && wordsOut) {
      MaskWords12(data, samples, out);
    } else if (wordsIn) {
      Narrow12To8(data, samples, out);
    } else if (wordsOut) {
      Widen8To12(data, samples, out);
    } else {
      std::copy_n(data, needed, out);
    }
  }
}

}  // namespace ArenaPixels
