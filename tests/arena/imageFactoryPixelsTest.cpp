// Every conversion of the image factory against the plain rules of
// support/pixelReference, on both camera platforms: every pair of layouts, odd
// sizes, and buffers shorter and longer than the image.
#include <gtest/gtest.h>

#include <ArenaApi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/pixelReference.h"

namespace {

using pelno::test::ImageExtent;
using pelno::test::PixelLayout;
using pelno::test::PixelLayouts;

// Deleter that sends every image held by an ImagePtr back through ImageFactory::Destroy, including
// when an ASSERT returns early from the helper.
struct Destroyer {
  void operator()(Arena::IImage* image) const { Arena::ImageFactory::Destroy(image); }
};
using ImagePtr = std::unique_ptr<Arena::IImage, Destroyer>;

// One conversion under test, with both layouts taken from the reference table, so the factory and
// the reference see the same pfnc and name.
struct Pair {
  PixelLayout from;
  PixelLayout to;
};

// gtest finds this overload by argument lookup and prints a failing parameter as "from to to"
// rather than as raw bytes.
void PrintTo(Pair const& pair, std::ostream* os) { *os << pair.from.name << " to " << pair.to.name; }

// To RGB from anything, and any layout to itself.
std::vector<Pair> Pairs(bool converted) {
  // Splits every ordered pair of layouts in two. Pairs(true) feeds the parameterized suite and
  // Pairs(false) feeds the refusal test, so together they cover the whole square and no pair lands
  // in both.
  std::vector<Pair> pairs;
  for (auto const& from : PixelLayouts()) {
    for (auto const& to : PixelLayouts()) {
      // A pair converts when the target is a three-channel layout that is not a mosaic, or when it
      // is the source layout itself. Any other pair must be refused.
      bool const converts = (to.channels == 3 && !to.bayer) || from.pfnc == to.pfnc;
      if (converts == converted) pairs.push_back({from, to});
    }
  }
  return pairs;
}

// Width-by-height label used in the SCOPED_TRACE messages.
std::string Text(ImageExtent extent) { return std::to_string(extent.width) + " x " + std::to_string(extent.height); }

class ImageFactoryPixels : public ::testing::TestWithParam<Pair> {
 protected:
  // The factory's conversion of the first `size` bytes against the reference.
  static void ExpectAsReference(std::vector<uint8_t> const& bytes, size_t size, ImageExtent extent) {
    // Binds by reference into GetParam(), which lives for the whole test.
    auto const& [from, to] = GetParam();
    // Only the first size bytes are handed to Create, so buffers shorter or longer than the image
    // reach the factory exactly as given.
    ImagePtr source(Arena::ImageFactory::Create(bytes.data(), size, extent.width, extent.height, from.pfnc));
    ASSERT_TRUE(source);
    ImagePtr converted(Arena::ImageFactory::Convert(source.get(), to.pfnc, Arena::DirectionalInterpolation));
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->GetPixelFormat(), to.pfnc);
    EXPECT_EQ(converted->GetWidth(), extent.width);
    EXPECT_EQ(converted->GetHeight(), extent.height);
    // The reference gets the same truncated size, so the factory's handling of a short buffer is
    // compared with the reference rule rather than assumed.
    std::vector<uint8_t> const expected =
        pelno::test::ReferenceConvert(from, bytes.data(), size, extent.width, extent.height, to);
    // ASSERT rather than EXPECT, so FirstDifference never reads expected.size() bytes from a
    // converted image that holds a different amount.
    ASSERT_EQ(converted->GetSizeFilled(), expected.size());
    EXPECT_EQ(pelno::test::FirstDifference(converted->GetData(), expected, extent), "");

    // The same into a buffer of the caller's, and not a byte past the image.
    std::vector<uint8_t> into(expected.size() + 1, 0xA5);
    // The caller's buffer is one byte longer than needed and prefilled with 0xA5. ConvertInto must
    // report exactly the converted size and leave that spare byte untouched.
    EXPECT_EQ(Arena::ImageFactory::ConvertInto(source.get(), to.pfnc, Arena::DirectionalInterpolation, into.data(),
                                               into.size()),
              expected.size());
    EXPECT_EQ(pelno::test::FirstDifference(into.data(), expected, extent), "");
    EXPECT_EQ(into.back(), 0xA5);
  }
};

// Each extent gets a fresh pattern of whole + 7 bytes with a new seed. Four prefixes of it are
// tried: for whole = 12 these are 12, 19, 11 and 8 bytes.
TEST_P(ImageFactoryPixels, AsTheReferenceAtEverySizeWhateverTheBufferHolds) {
  PixelLayout const& from = GetParam().from;
  uint32_t seed = 1;
  for (ImageExtent const extent : pelno::test::ConversionExtents()) {
    size_t const whole = pelno::test::ReferenceImageSize(from, extent.width, extent.height);
    std::vector<uint8_t> const bytes = pelno::test::PatternBytes(whole + 7, seed++);
    // The whole image; more bytes than it needs; a byte short; the last third missing.
    for (size_t const size : {whole, whole + 7, whole - 1, whole - whole / 3}) {
      // A one-byte image makes whole - 1 zero, and that case is skipped.
      if (size == 0) continue;
      SCOPED_TRACE(Text(extent) + ", " + std::to_string(size) + " of " + std::to_string(whole) + " bytes");
      ExpectAsReference(bytes, size, extent);
      // Stops at the first failing case so that one bad conversion does not repeat its failure for
      // every later extent and size.
      if (HasFailure()) return;
    }
  }
}

// Every sample at its largest: the sums of neighbours at their widest.
TEST_P(ImageFactoryPixels, SaturatedAsTheReference) {
  // All bytes are 0xFF, so every sample is at its maximum; the image uses exactly the bytes it
  // needs.
  for (ImageExtent const extent : {ImageExtent{35, 6}, ImageExtent{67, 5}}) {
    size_t const whole = pelno::test::ReferenceImageSize(GetParam().from, extent.width, extent.height);
    SCOPED_TRACE(Text(extent));
    ExpectAsReference(std::vector<uint8_t>(whole, 0xFF), whole, extent);
  }
}

// Only the converting pairs become instances, each named after its two layouts, for example
// FromNameToName.
INSTANTIATE_TEST_SUITE_P(Conversions, ImageFactoryPixels, ::testing::ValuesIn(Pairs(true)), [](auto const& info) {
  return std::string(info.param.from.name) + "To" + info.param.to.name;
});

// Every pair that Pairs(false) returns must throw from both Convert and ConvertInto. The source is
// a 4 x 2 image built from 64 zero bytes.
TEST(ImageFactoryPixelsRefused, FromRgbOrToAnotherMosaicOrMono) {
  std::vector<uint8_t> const bytes(64, 0);
  std::vector<uint8_t> into(64, 0);
  for (Pair const& pair : Pairs(false)) {
    ImagePtr source(Arena::ImageFactory::Create(bytes.data(), bytes.size(), 4, 2, pair.from.pfnc));
    EXPECT_THROW(Arena::ImageFactory::Convert(source.get(), pair.to.pfnc), GenICam::GenericException)
        << pair.from.name << " to " << pair.to.name;
    EXPECT_THROW(Arena::ImageFactory::ConvertInto(source.get(), pair.to.pfnc, Arena::DirectionalInterpolation,
                                                  into.data(), into.size()),
                 GenICam::GenericException)
        << pair.from.name << " to " << pair.to.name;
  }
}

TEST(ImageFactoryPixelsRefused, ADestinationTooSmallForTheConvertedImage) {
  std::vector<uint8_t> const bytes(8, 7);
  // The pixel formats here are given as raw numbers rather than as layouts from the table.
  ImagePtr source(Arena::ImageFactory::Create(bytes.data(), bytes.size(), 4, 2, 0x01080009));
  std::vector<uint8_t> into(24, 0xA5);
  // One byte short of the 24-byte buffer must throw.
  EXPECT_THROW(
      Arena::ImageFactory::ConvertInto(source.get(), 0x02180014, Arena::DirectionalInterpolation, into.data(), 23),
      GenICam::GenericException);
  // The whole buffer is still 0xA5, so the refused call wrote nothing into it.
  EXPECT_EQ(into, std::vector<uint8_t>(24, 0xA5));
  // A null destination and then a null source must each throw as well.
  EXPECT_THROW(Arena::ImageFactory::ConvertInto(source.get(), 0x02180014, Arena::DirectionalInterpolation, nullptr, 24),
               GenICam::GenericException);
  EXPECT_THROW(Arena::ImageFactory::ConvertInto(nullptr, 0x02180014, Arena::DirectionalInterpolation, into.data(), 24),
               GenICam::GenericException);
}

}  // namespace
