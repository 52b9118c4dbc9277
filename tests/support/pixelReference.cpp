/*
 * Reference versions of the image factory's pixel rules. SampleAt and PutSample read and write one
 * sample for 8-bit, 16-bit little-endian and two 12-bit packings. ReferenceConvert unpacks every
 * sample, demosaics or widens mono as needed, rescales bit depth and repacks. PixelLayouts is the
 * table that LayoutOf searches. PatternBytes and FirstDifference make test inputs reproducible and
 * report the first mismatch.
 */
#include "support/pixelReference.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pelno::test {

namespace {

constexpr uint64_t BAYER_RG12_PACKED = 0x010C002B;

// Rounds up to whole bytes. For example, three 12-bit samples take (36 + 7) / 8 = 5 bytes.
size_t BytesFor(PixelLayout const& layout, size_t samples) { return (samples * layout.wireBits + 7) / 8; }

unsigned SampleAt(PixelLayout const& layout, std::vector<uint8_t> const& bytes, size_t i) {
  unsigned value = 0;
  if (layout.wireBits == 8) {
    value = bytes[i];
  } else if (layout.wireBits == 16) {
    value = bytes[2 * i] | (bytes[2 * i + 1] << 8);
  } else {
    // Two 12-bit samples share three bytes. Sample i sits in group i / 2 and is the second of the
    // pair when i is odd.
    size_t const group = i / 2 * 3;
    bool const second = i % 2 == 1;
    // For bytes AB CD EF, this packing gives ABD and EFC. The little-endian branch below gives DAB
    // and EFC.
    if (layout.pfnc == BAYER_RG12_PACKED) {
      // High bits in the outer bytes, both low nibbles in the middle one.
      value =
          second ? (bytes[group + 2] << 4) | (bytes[group + 1] >> 4) : (bytes[group] << 4) | (bytes[group + 1] & 0xF);
    } else {
      // A little-endian bit stream.
      value =
          second ? (bytes[group + 2] << 4) | (bytes[group + 1] >> 4) : bytes[group] | ((bytes[group + 1] & 0xF) << 8);
    }
  }
  // Drops bits above sampleBits, such as the top four bits of a 16-bit word that carries 12-bit
  // samples.
  return value & ((1u << layout.sampleBits) - 1);
}

void PutSample(PixelLayout const& layout, std::vector<uint8_t>& bytes, size_t i, unsigned value) {
  if (layout.wireBits == 8) {
    bytes[i] = static_cast<uint8_t>(value);
  } else if (layout.wireBits == 16) {
    bytes[2 * i] = static_cast<uint8_t>(value);
    bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
  } else {
    size_t const group = i / 2 * 3;
    bool const second = i % 2 == 1;
    if (layout.pfnc == BAYER_RG12_PACKED) {
      bytes[group + (second ? 2 : 0)] = static_cast<uint8_t>(value >> 4);
      // ORs nibbles into the shared middle byte, so the buffer must start zeroed, as
      // ReferenceConvert's packed vector does.
      bytes[group + 1] = static_cast<uint8_t>(bytes[group + 1] | (second ? (value & 0xF) << 4 : value & 0xF));
    } else if (second) {
      bytes[group + 1] = static_cast<uint8_t>(bytes[group + 1] | (value & 0xF) << 4);
      bytes[group + 2] = static_cast<uint8_t>(value >> 4);
    } else {
      bytes[group] = static_cast<uint8_t>(value);
      bytes[group + 1] = static_cast<uint8_t>(bytes[group + 1] | value >> 8);
    }
  }
}

// 0 red, 1 green, 2 blue.
unsigned SiteColour(size_t x, size_t y) { return static_cast<unsigned>(x % 2 + y % 2); }

}  // namespace

std::vector<PixelLayout> const& PixelLayouts() {
  // Built once on first call, so references handed out by LayoutOf stay valid for the whole run.
  static std::vector<PixelLayout> const layouts{
      {0x01080001, "Mono8", 1, 8, 8, false},       {0x01080009, "BayerRG8", 1, 8, 8, true},
      {0x01100011, "BayerRG12", 1, 12, 16, true},  {BAYER_RG12_PACKED, "BayerRG12Packed", 1, 12, 12, true},
      {0x010C0059, "BayerRG12p", 1, 12, 12, true}, {0x02180014, "RGB8", 3, 8, 8, false},
      {0x0230001A, "RGB12", 3, 12, 16, false},
  };
  return layouts;
}

PixelLayout const& LayoutOf(uint64_t pfnc) {
  for (auto const& layout : PixelLayouts()) {
    if (layout.pfnc == pfnc) return layout;
  }
  // The unknown code appears in decimal in the message.
  throw std::invalid_argument("no layout " + std::to_string(pfnc));
}

size_t ReferenceImageSize(PixelLayout const& layout, size_t width, size_t height) {
  return BytesFor(layout, width * height * layout.channels);
}

std::vector<uint8_t> ReferenceConvert(PixelLayout const& from, uint8_t const* data, size_t size, size_t width,
                                      size_t height, PixelLayout const& to) {
  size_t const pixels = width * height;
  std::vector<uint8_t> bytes(ReferenceImageSize(from, width, height), 0);
  // Short input leaves the remaining bytes zero; extra input is ignored.
  std::copy_n(data, std::min(size, bytes.size()), bytes.begin());
  std::vector<unsigned> in(pixels * from.channels);
  for (size_t i = 0; i < in.size(); ++i) in[i] = SampleAt(from, bytes, i);

  std::vector<unsigned> out;
  if (from.bayer && to.channels == 3) {
    for (size_t y = 0; y < height; ++y) {
      for (size_t x = 0; x < width; ++x) {
        unsigned sum[3] = {};
        unsigned count[3] = {};
        // The neighbourhood is clipped at the edges. At (0,0) of a 2 x 2 image it covers all four
        // sites: one red, two green, one blue.
        for (size_t ny = y == 0 ? 0 : y - 1; ny <= y + 1 && ny < height; ++ny) {
          for (size_t nx = x == 0 ? 0 : x - 1; nx <= x + 1 && nx < width; ++nx) {
            sum[SiteColour(nx, ny)] += in[ny * width + nx];
            ++count[SiteColour(nx, ny)];
          }
        }
        for (unsigned c = 0; c < 3; ++c) {
          if (c == SiteColour(x, y)) {
            out.push_back(in[y * width + x]);
          } else {
            // Rounded mean. For greens 100 and 101: (201 + 1) / 2 = 101.
            out.push_back(count[c] == 0 ? 0 : (sum[c] + count[c] / 2) / count[c]);
          }
        }
      }
    }
  } else if (from.channels == 1 && to.channels == 3) {
    for (unsigned sample : in) out.insert(out.end(), 3, sample);
  } else {
    // With no mosaic or mono-to-RGB step, samples pass through in their original order.
    out = in;
  }
  for (unsigned& sample : out) {
    // 12 to 8 bits drops the low four bits; 8 to 12 appends four zero bits.
    sample = from.sampleBits > to.sampleBits ? sample >> (from.sampleBits - to.sampleBits)
                                             : sample << (to.sampleBits - from.sampleBits);
  }
  std::vector<uint8_t> packed(BytesFor(to, out.size()), 0);
  for (size_t i = 0; i < out.size(); ++i) PutSample(to, packed, i, out[i]);
  return packed;
}

std::vector<ImageExtent> const& ConversionExtents() {
  static std::vector<ImageExtent> const extents{{1, 1},  {2, 2},  {3, 5},  {7, 4},   {1, 9},      {9, 1},  {2, 7},
                                                {17, 3}, {18, 3}, {19, 4}, {33, 17}, {34, 5},     {35, 6}, {49, 3},
                                                {50, 4}, {66, 7}, {67, 5}, {129, 9}, {1920, 1080}};
  return extents;
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  // Seeds become distinct nonzero-offset starting states. The three shift-xor steps below advance
  // the state once per byte.
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 7);
  }
  return bytes;
}

std::string FirstDifference(uint8_t const* actual, std::vector<uint8_t> const& expected, ImageExtent extent) {
  for (size_t i = 0; i < expected.size(); ++i) {
    if (actual[i] != expected[i]) {
      // Maps a byte index proportionally to a pixel. For RGB8 at 3 x 1, the image has 9 bytes, and
      // byte 4 gives 4 * 3 / 9 = 1, which is pixel (1,0).
      size_t const pixel = i * extent.width * extent.height / expected.size();
      return "byte " + std::to_string(i) + " (pixel " + std::to_string(pixel % extent.width) + "," +
             std::to_string(pixel / extent.width) + ") is " + std::to_string(actual[i]) + " instead of " +
             std::to_string(expected[i]);
    }
  }
  return "";
}

}  // namespace pelno::test
