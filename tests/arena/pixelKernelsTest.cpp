// The image factory's conversions with each instruction set the CPU has, the
// plain loops included, against the plain rules of support/pixelReference: the
// factory itself (imageFactoryPixelsTest) only ever takes the widest.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pixelFormats.h"
#include "pixelKernels.h"
#include "support/pixelReference.h"

namespace {

using ArenaPixels::Simd;
using pelno::test::ImageExtent;
using pelno::test::PixelLayout;

struct Pair {
  PixelLayout from;
  PixelLayout to;
};

void PrintTo(Pair const& pair, std::ostream* os) { *os << pair.from.name << " to " << pair.to.name; }

std::vector<Pair> ConvertedPairs() {
  std::vector<Pair> pairs;
  for (auto const& from : pelno::test::PixelLayouts()) {
    for (auto const& to : pelno::test::PixelLayouts()) {
      if ((to.channels == 3 && !to.bayer) || from.pfnc == to.pfnc) pairs.push_back({from, to});
    }
  }
  return pairs;
}

class PixelKernels : public ::testing::TestWithParam<Pair> {
 protected:
  void TearDown() override { ArenaPixels::LimitSimd(Simd::Avx2); }
};

TEST_P(PixelKernels, EveryInstructionSetConvertsAsTheReference) {
  auto const& [from, to] = GetParam();
  auto const& source = *ArenaPixels::FindFormat(from.pfnc);
  auto const& target = *ArenaPixels::FindFormat(to.pfnc);
  uint32_t seed = 1000;
  for (ImageExtent const extent : pelno::test::ConversionExtents()) {
    // The camera's size is the factory test's; rows this wide take every kind of block.
    if (extent.width > 129) continue;
    size_t const whole = pelno::test::ReferenceImageSize(from, extent.width, extent.height);
    std::vector<uint8_t> const bytes = pelno::test::PatternBytes(whole, seed++);
    std::vector<uint8_t> const expected =
        pelno::test::ReferenceConvert(from, bytes.data(), whole, extent.width, extent.height, to);
    for (Simd const simd : {Simd::None, Simd::Sse41, Simd::Avx2}) {
      ArenaPixels::LimitSimd(simd);
      if (ArenaPixels::SimdInUse() != simd) continue;  // not on this CPU
      SCOPED_TRACE(std::to_string(extent.width) + " x " + std::to_string(extent.height) + ", instruction set " +
                   std::to_string(static_cast<int>(simd)));
      std::vector<uint8_t> out(expected.size() + 1, 0xA5);
      ArenaPixels::ConvertPixelsInto(source, bytes.data(), whole, extent.width, extent.height, target, out.data());
      EXPECT_EQ(pelno::test::FirstDifference(out.data(), expected, extent), "");
      EXPECT_EQ(out.back(), 0xA5);
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conversions, PixelKernels, ::testing::ValuesIn(ConvertedPairs()), [](auto const& info) {
  return std::string(info.param.from.name) + "To" + info.param.to.name;
});

}  // namespace
