// The Bayer converter's pictures against the plain rules of support/pixelReference,
// at odd sizes and the camera's, on both camera platforms.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "camera/bayerConverter.h"
#include "support/bayerConversions.h"
#include "support/pixelReference.h"

namespace {

using pelno::camera::BayerConverter;
using pelno::test::ImageExtent;

// One parameter row: the converter, the bytes per pixel used to size its source, and the layout
// codes that LayoutOf turns into the reference's source and target layouts.
struct ConverterCase {
  char const* name;
  pelno::test::BayerConversion convert;
  float bytesPerPixel;
  uint64_t from;
  uint64_t to;
};

// gtest prints a failing parameter by its name instead of its raw bytes.
void PrintTo(ConverterCase const& c, std::ostream* os) { *os << c.name; }

class BayerConverterPixels : public ::testing::TestWithParam<ConverterCase> {};

TEST_P(BayerConverterPixels, AsTheReferenceAtEverySize) {
  auto const& c = GetParam();
  auto const& from = pelno::test::LayoutOf(c.from);
  auto const& to = pelno::test::LayoutOf(c.to);
  // The seed rises once per extent, so each size gets a different pattern, and every run repeats
  // the same bytes.
  uint32_t seed = 100;
  for (ImageExtent const extent : pelno::test::ConversionExtents()) {
    SCOPED_TRACE(std::to_string(extent.width) + " x " + std::to_string(extent.height));
    // The converter hands the factory the truncated size: an odd packed image's last nibble reads as zero.
    size_t const size = BayerConverter::SourceSize(c.bytesPerPixel, extent.width, extent.height);
    std::vector<uint8_t> const src = pelno::test::PatternBytes(size, seed++);
    std::vector<uint8_t> const expected =
        pelno::test::ReferenceConvert(from, src.data(), size, extent.width, extent.height, to);
    // One 0xA5 byte sits past the expected picture; if it survives, the converter wrote nothing
    // beyond it.
    std::vector<uint8_t> dst(expected.size() + 1, 0xA5);
    c.convert(src.data(), dst.data(), extent.width, extent.height);
    // FirstDifference must return an empty string, so any text it gives is reported as the
    // failure.
    EXPECT_EQ(pelno::test::FirstDifference(dst.data(), expected, extent), "");
    EXPECT_EQ(dst.back(), 0xA5);
    // Stops at the first failing size, so one wrong converter doesn't log a failure for every
    // extent.
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Converters, BayerConverterPixels,
    ::testing::Values(ConverterCase{"RG8ToRGB8", pelno::test::RG8ToRGB8(), BayerConverter::RG8_BYTES_PER_PIXEL,
                                    0x01080009, 0x02180014},
                      ConverterCase{"RG12ToRGB8", pelno::test::RG12ToRGB8(false), BayerConverter::RG12_BYTES_PER_PIXEL,
                                    0x01100011, 0x02180014},
                      ConverterCase{"RG12PackedToRGB8", pelno::test::RG12ToRGB8(true),
                                    BayerConverter::RG12_PACKED_BYTES_PER_PIXEL, 0x010C002B, 0x02180014},
                      ConverterCase{"RG12ToRGB12", pelno::test::RG12ToRGB12(false),
                                    BayerConverter::RG12_BYTES_PER_PIXEL, 0x01100011, 0x0230001A},
                      ConverterCase{"RG12pToRGB12", pelno::test::RG12ToRGB12(true),
                                    BayerConverter::RG12_PACKED_BYTES_PER_PIXEL, 0x010C0059, 0x0230001A}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
