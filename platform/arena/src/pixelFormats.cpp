#include "pixelFormats.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ArenaPixels {

namespace {

constexpr uint64_t BAYER_RG8 = 0x01080009;
constexpr uint64_t BAYER_RG12_PACKED = 0x010C002B;
constexpr uint64_t RGB8 = 0x02180014;

FormatInfo const FORMATS[] = {
    {0x01080001, "Mono8", 8, 1, 8, false},
    {BAYER_RG8, "BayerRG8", 8, 1, 8, true},
    {0x01100011, "BayerRG12", 16, 1, 12, true},
    {BAYER_RG12_PACKED, "BayerRG12Packed", 12, 1, 12, true},  // GigE Vision packing
    {0x010C0059, "BayerRG12p", 12, 1, 12, true},              // PFNC lsb-first packing
    {RGB8, "RGB8", 24, 3, 8, false},
    {0x0230001A, "RGB12", 48, 3, 12, false},
};

// Colour of a mosaic site in RGGB order: 0 red, 1 green, 2 blue.
int SiteColour(std::size_t x, std::size_t y) { return static_cast<int>((y % 2) + (x % 2)); }

// Bilinear: a missing colour is the rounded mean of the sites of that colour in
// the 3 x 3 neighbourhood (clipped at the borders); 0 if there are none.
template <typename Sample, typename Out>
void DemosaicPixel(Sample const* mosaic, std::size_t width, std::size_t height, std::size_t x, std::size_t y,
                   Out* rgb) {
  std::array<uint32_t, 3> sum{};
  std::array<uint32_t, 3> count{};
  for (std::size_t ny = (y > 0 ? y - 1 : 0); ny <= std::min(y + 1, height - 1); ++ny) {
    for (std::size_t nx = (x > 0 ? x - 1 : 0); nx <= std::min(x + 1, width - 1); ++nx) {
      int const colour = SiteColour(nx, ny);
      sum[colour] += mosaic[ny * width + nx];
      ++count[colour];
    }
  }
  int const own = SiteColour(x, y);
  for (int c = 0; c < 3; ++c) {
    uint32_t value = 0;
    if (c == own) {
      value = mosaic[y * width + x];
    } else if (count[c] > 0) {
      value = (sum[c] + count[c] / 2) / count[c];
    }
    rgb[c] = static_cast<Out>(value);
  }
}

// Inside the border every site has all its neighbours, so each colour is one fixed
// mean there; the border goes through the general rule. Sums of four samples of up
// to 16 bits fit in unsigned.
template <typename Sample>
std::vector<Sample> DemosaicRggb(Sample const* mosaic, std::size_t width, std::size_t height) {
  std::vector<Sample> rgb(width * height * 3);
  auto const border = [&](std::size_t x, std::size_t y) {
    DemosaicPixel(mosaic, width, height, x, y, &rgb[(y * width + x) * 3]);
  };
  for (std::size_t y = 0; y < height; ++y) {
    if (y == 0 || y + 1 == height) {
      for (std::size_t x = 0; x < width; ++x) border(x, y);
      continue;
    }
    Sample const* up = mosaic + (y - 1) * width;
    Sample const* row = mosaic + y * width;
    Sample const* down = mosaic + (y + 1) * width;
    Sample* out = rgb.data() + y * width * 3;
    auto const put = [out](std::size_t x, unsigned r, unsigned g, unsigned b) {
      out[x * 3] = static_cast<Sample>(r);
      out[x * 3 + 1] = static_cast<Sample>(g);
      out[x * 3 + 2] = static_cast<Sample>(b);
    };
    auto const across = [&](std::size_t x) { return (unsigned{row[x - 1]} + row[x + 1] + 1u) / 2u; };
    auto const vertical = [&](std::size_t x) { return (unsigned{up[x]} + down[x] + 1u) / 2u; };
    auto const cross = [&](std::size_t x) {
      return (unsigned{row[x - 1]} + row[x + 1] + up[x] + down[x] + 2u) / 4u;
    };
    auto const diagonal = [&](std::size_t x) {
      return (unsigned{up[x - 1]} + up[x + 1] + down[x - 1] + down[x + 1] + 2u) / 4u;
    };
    // Interior sites in pairs, odd column first: green then red on a red row, blue then green on a blue row.
    bool const redRow = y % 2 == 0;
    std::size_t x = 1;
    for (; x + 2 < width; x += 2) {
      if (redRow) {
        put(x, across(x), row[x], vertical(x));
        put(x + 1, row[x + 1], cross(x + 1), diagonal(x + 1));
      } else {
        put(x, diagonal(x), cross(x), row[x]);
        put(x + 1, vertical(x + 1), row[x + 1], across(x + 1));
      }
    }
    if (x + 1 < width) {
      if (redRow) {
        put(x, across(x), row[x], vertical(x));
      } else {
        put(x, diagonal(x), cross(x), row[x]);
      }
    }
    border(0, y);
    if (width > 1) border(width - 1, y);
  }
  return rgb;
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

std::size_t BytesForSamples(FormatInfo const& format, std::size_t samples) {
  unsigned const bitsPerSample = format.bitsPerPixel / format.channels;
  return (samples * bitsPerSample + 7) / 8;
}

std::vector<uint8_t> Pack(FormatInfo const& format, std::vector<uint16_t> const& samples) {
  std::vector<uint8_t> bytes(BytesForSamples(format, samples.size()), 0);
  uint16_t const mask = static_cast<uint16_t>((1u << format.sampleBits) - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    uint16_t const s = samples[i] & mask;
    switch (format.bitsPerPixel / format.channels) {
      case 8: bytes[i] = static_cast<uint8_t>(s); break;
      case 16:
        bytes[2 * i] = static_cast<uint8_t>(s);
        bytes[2 * i + 1] = static_cast<uint8_t>(s >> 8);
        break;
      default: {
        std::size_t const group = (i / 2) * 3;
        bool const second = (i % 2) != 0;
        if (format.code == BAYER_RG12_PACKED) {
          // Most significant bits in the outer bytes, the low nibbles shared in the middle.
          bytes[group + (second ? 2 : 0)] = static_cast<uint8_t>(s >> 4);
          bytes[group + 1] |= static_cast<uint8_t>(second ? (s & 0xF) << 4 : (s & 0xF));
        } else {
          // A little-endian bit stream, least significant bits first.
          if (!second) {
            bytes[group] = static_cast<uint8_t>(s);
            bytes[group + 1] |= static_cast<uint8_t>(s >> 8);
          } else {
            bytes[group + 1] |= static_cast<uint8_t>((s & 0xF) << 4);
            bytes[group + 2] = static_cast<uint8_t>(s >> 4);
          }
        }
      }
    }
  }
  return bytes;
}

std::vector<uint16_t> Unpack(FormatInfo const& format, std::vector<uint8_t> const& bytes, std::size_t sampleCount) {
  if (bytes.size() < BytesForSamples(format, sampleCount)) {
    throw std::invalid_argument("too few bytes for " + std::to_string(sampleCount) + " samples");
  }
  uint16_t const mask = static_cast<uint16_t>((1u << format.sampleBits) - 1);
  std::vector<uint16_t> samples(sampleCount);
  for (std::size_t i = 0; i < sampleCount; ++i) {
    unsigned value = 0;
    switch (format.bitsPerPixel / format.channels) {
      case 8: value = bytes[i]; break;
      case 16: value = bytes[2 * i] | (bytes[2 * i + 1] << 8); break;
      default: {
        std::size_t const group = (i / 2) * 3;
        bool const second = (i % 2) != 0;
        if (format.code == BAYER_RG12_PACKED) {
          value = second ? (bytes[group + 2] << 4) | (bytes[group + 1] >> 4)
                         : (bytes[group] << 4) | (bytes[group + 1] & 0xF);
        } else {
          value = second ? (bytes[group + 2] << 4) | (bytes[group + 1] >> 4)
                         : bytes[group] | ((bytes[group + 1] & 0xF) << 8);
        }
      }
    }
    samples[i] = static_cast<uint16_t>(value & mask);
  }
  return samples;
}

std::vector<uint8_t> ConvertPixels(FormatInfo const& source, uint8_t const* data, std::size_t size, std::size_t width,
                                   std::size_t height, FormatInfo const& target) {
  std::size_t const pixels = width * height;
  std::size_t const needed = BytesForSamples(source, pixels * source.channels);
  // What a colour camera streams and a viewer wants, at camera rates: straight from
  // the buffer when it is whole, with no unpacking.
  bool const rggb8ToRgb8 = source.code == BAYER_RG8 && target.code == RGB8;
  // Bytes the buffer does not hold read as zero.
  std::vector<uint8_t> bytes;
  uint8_t const* whole = data;
  if (size < needed || !rggb8ToRgb8) {
    bytes.assign(needed, 0);
    std::copy_n(data, std::min(size, needed), bytes.begin());
    whole = bytes.data();
  }
  if (rggb8ToRgb8) return DemosaicRggb(whole, width, height);
  std::vector<uint16_t> samples = Unpack(source, bytes, pixels * source.channels);

  if (source.bayer && target.channels == 3) {
    samples = DemosaicRggb(samples.data(), width, height);
  } else if (source.channels == 1 && target.channels == 3) {
    std::vector<uint16_t> grey(pixels * 3);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = samples[i / 3];
    samples = std::move(grey);
  }
  if (source.sampleBits > target.sampleBits) {
    for (auto& sample : samples) sample = static_cast<uint16_t>(sample >> (source.sampleBits - target.sampleBits));
  } else if (source.sampleBits < target.sampleBits) {
    for (auto& sample : samples) sample = static_cast<uint16_t>(sample << (target.sampleBits - source.sampleBits));
  }
  return Pack(target, samples);
}

}  // namespace ArenaPixels
