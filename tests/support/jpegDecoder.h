#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelno::test {

// A JPEG file read back with libjpeg.
struct DecodedJpeg {
  bool ok = false;
  bool baseline = false;
  unsigned width = 0;
  unsigned height = 0;
  int components = 0;
  std::vector<std::pair<int, int>> sampling;  // h, v per component
  int lumaDcQuant = 0;
  std::vector<std::uint8_t> rgb;
};

// capacity: the most RGB bytes the picture may decode to; a larger picture is not ok.
DecodedJpeg DecodeJpegFile(std::string const& path, std::size_t capacity);

}  // namespace pelno::test
