#pragma once

// The pixel layouts the camera platforms know, and conversion between them: what
// an image factory needs, whichever platform delivers the images.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ArenaPixels {

struct FormatInfo {
  uint64_t code;  // PFNC
  char const* name;
  unsigned bitsPerPixel;  // bytes on the wire, 12 for the packed formats
  unsigned channels;      // 1 for mosaics and mono, 3 for RGB
  unsigned sampleBits;    // significant bits per sample
  bool bayer;
};

// Null when the format is not one of ours.
FormatInfo const* FindFormat(uint64_t code);
FormatInfo const* FindFormat(std::string const& name);

std::size_t BytesForSamples(FormatInfo const& format, std::size_t samples);
// Samples (one per pixel, three for RGB, row by row) to the format's bytes and back.
std::vector<uint8_t> Pack(FormatInfo const& format, std::vector<uint16_t> const& samples);
// Throws std::invalid_argument when bytes holds fewer than sampleCount samples.
std::vector<uint16_t> Unpack(FormatInfo const& format, std::vector<uint8_t> const& bytes, std::size_t sampleCount);

// Demosaics (RGGB, bilinear) or rescales the image at data into the layout of
// target. Bytes past size read as zero.
std::vector<uint8_t> ConvertPixels(FormatInfo const& source, uint8_t const* data, std::size_t size, std::size_t width,
                                   std::size_t height, FormatInfo const& target);

}  // namespace ArenaPixels
