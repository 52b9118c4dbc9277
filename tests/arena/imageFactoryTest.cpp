/*
 * Checks the image factory against the simulated camera platform in ArenaSim: demosaiced values,
 * both packed 12-bit layouts, what Create records, short buffers, and how failures are reported.
 * The fixture resets the simulator before and after each test and requires that no factory image
 * is left alive, so every image is held by ImagePtr and goes back through Destroy. The fixture's
 * Convert helper packs plain sample values with ArenaSim::Pack, runs Create and then Convert, and
 * unpacks the result to three samples per pixel. Tests can therefore state their inputs and
 * outputs as plain numbers.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using ArenaSim::Pfnc::BayerRG12;
using ArenaSim::Pfnc::BayerRG12p;
using ArenaSim::Pfnc::BayerRG12Packed;
using ArenaSim::Pfnc::BayerRG8;
using ArenaSim::Pfnc::RGB12;
using ArenaSim::Pfnc::RGB8;

// Deleter so that every image a test creates reaches Destroy, which the TearDown leak count
// depends on.
struct Destroyer {
  void operator()(Arena::IImage* image) const { Arena::ImageFactory::Destroy(image); }
};
using ImagePtr = std::unique_ptr<Arena::IImage, Destroyer>;

class ImageFactory : public ::testing::Test {
 protected:
  // Clears recorded Create calls and injected failures left over from any earlier test.
  void SetUp() override { ArenaSim::Reset(); }
  void TearDown() override {
    // Any factory image still alive here fails the test that leaked it.
    EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
    ArenaSim::Reset();
  }

  // Converts a mosaic given as samples and returns the output samples.
  static std::vector<uint16_t> Convert(uint64_t from, std::vector<uint16_t> const& samples, size_t width, size_t height,
                                       uint64_t to) {
    std::vector<uint8_t> const bytes = ArenaSim::Pack(from, samples);
    ImagePtr source(Arena::ImageFactory::Create(bytes.data(), bytes.size(), width, height, from));
    ImagePtr converted(Arena::ImageFactory::Convert(source.get(), to, Arena::DirectionalInterpolation));
    EXPECT_EQ(converted->GetPixelFormat(), to);
    EXPECT_EQ(converted->GetWidth(), width);
    EXPECT_EQ(converted->GetSizeFilled(), ArenaSim::ImageSize(to, width, height));
    std::vector<uint8_t> const out(converted->GetData(), converted->GetData() + converted->GetSizeFilled());
    // Asks for width * height * 3 samples, one for each channel of each pixel.
    return ArenaSim::Unpack(to, out, width * height * 3);
  }
};

// Worked example for the 2 x 2 mosaic 10 20 / 30 40. Every pixel takes red 10 and blue 40 from the
// only sites of those colours. The red and blue sites get green as (20 + 30) / 2 = 25, and the
// green sites keep their own green.
TEST_F(ImageFactory, TwoByTwoMosaicTakesMissingColoursFromItsNeighbours) {
  // R G
  // G B
  EXPECT_EQ(Convert(BayerRG8, {10, 20, 30, 40}, 2, 2, RGB8),
            (std::vector<uint16_t>{10, 25, 40, /**/ 10, 20, 40, /**/ 10, 30, 40, /**/ 10, 25, 40}));
}

// One mosaic format and one RGB output format.
struct RampCase {
  uint64_t from;
  uint64_t to;
};

void PrintTo(RampCase const& c, std::ostream* os) {
  *os << ArenaSim::PixelFormatName(c.from) << " to " << ArenaSim::PixelFormatName(c.to);
}

// Inherits the fixture's reset and leak check while also taking a parameter.
class RampDemosaic : public ImageFactory, public ::testing::WithParamInterface<RampCase> {};

// Bilinear interpolation reproduces a linear ramp exactly wherever the full
// neighbourhood exists, whatever the site's own colour.
TEST_P(RampDemosaic, InteriorOfALinearRampIsExact) {
  auto const [from, to] = GetParam();
  size_t const width = 4;
  size_t const height = 4;
  // Linear in x and y: ramp(1, 1) = 8 + 16 + 4 = 28, and the largest value, at (3, 3), is 76.
  auto ramp = [](size_t x, size_t y) { return static_cast<uint16_t>(8 * x + 16 * y + 4); };
  // Twelve-bit formats hold the ramp times 16, the same brightness on a 12-bit scale; 76 * 16 =
  // 1216 stays within 12 bits.
  uint16_t const inScale = from == BayerRG8 ? 1 : 16;
  uint16_t const outScale = to == RGB8 ? 1 : 16;
  std::vector<uint16_t> mosaic;
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) mosaic.push_back(static_cast<uint16_t>(ramp(x, y) * inScale));
  }
  std::vector<uint16_t> const rgb = Convert(from, mosaic, width, height, to);
  // Only the interior, x and y from 1 to 2, has neighbours on every side.
  for (size_t y = 1; y + 1 < height; ++y) {
    for (size_t x = 1; x + 1 < width; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(rgb[(y * width + x) * 3 + c], ramp(x, y) * outScale) << "pixel " << x << "," << y << " channel " << c;
      }
    }
  }
  // The red corner has only one-sided neighbours: green from (1,0) and (0,1), blue from (1,1).
  EXPECT_EQ(rgb[0], ramp(0, 0) * outScale);
  // (ramp(1, 0) + ramp(0, 1)) / 2 = (12 + 20) / 2 = 16. The halving happens before the output
  // scale.
  EXPECT_EQ(rgb[1], (ramp(1, 0) + ramp(0, 1)) / 2 * outScale);
  EXPECT_EQ(rgb[2], ramp(1, 1) * outScale);
}

// Each of the four mosaic layouts goes to both RGB outputs.
INSTANTIATE_TEST_SUITE_P(Formats, RampDemosaic,
                         ::testing::Values(RampCase{BayerRG8, RGB8}, RampCase{BayerRG8, RGB12},
                                           RampCase{BayerRG12, RGB8}, RampCase{BayerRG12, RGB12},
                                           RampCase{BayerRG12Packed, RGB8}, RampCase{BayerRG12Packed, RGB12},
                                           RampCase{BayerRG12p, RGB8}, RampCase{BayerRG12p, RGB12}));

// 8-bit mosaics to RGB8 take a shorter road than the other formats: the same
// values, borders, odd sizes and rounding included, as 12-bit samples of the
// same numbers through the general one.
TEST_F(ImageFactory, EightBitMosaicsDemosaicAsTheGeneralRoadDoes) {
  // Includes odd widths and heights, a two-pixel-wide image and a single pixel, so that every
  // border case is reached.
  for (auto const& [width, height] : {std::pair<size_t, size_t>{37, 23}, {64, 16}, {2, 9}, {1, 1}}) {
    std::vector<uint16_t> mosaic(width * height);
    // Pseudo-random values masked to 0..255, so the same numbers are valid samples for both the
    // 8-bit and the 12-bit format.
    for (size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = static_cast<uint16_t>((i * 2654435761u >> 13) & 0xFF);
    // The two roads are compared directly with each other rather than with a hand-written
    // expectation.
    EXPECT_EQ(Convert(BayerRG8, mosaic, width, height, RGB8), Convert(BayerRG12, mosaic, width, height, RGB12))
        << width << " x " << height;
  }
}

TEST_F(ImageFactory, TheTwoPackedLayoutsReadTheSameBytesDifferently) {
  // Three bytes hold two 12-bit pixels in either packed layout.
  uint8_t const bytes[] = {0xAB, 0x3C, 0x12};
  // Builds a 2 x 1 RG row and returns its six RGB12 samples. The first pixel is the red site and
  // the second the green site; with no blue site in the row, blue reads 0 and both pixels share
  // the one red and the one green.
  auto redOf = [&](uint64_t format) {
    ImagePtr source(Arena::ImageFactory::Create(bytes, sizeof bytes, 2, 1, format));
    ImagePtr rgb(Arena::ImageFactory::Convert(source.get(), RGB12));
    std::vector<uint8_t> const out(rgb->GetData(), rgb->GetData() + rgb->GetSizeFilled());
    return ArenaSim::Unpack(RGB12, out, 6);
  };
  // GigE Vision packing: high bits in the outer bytes, low nibbles shared in the middle.
  EXPECT_EQ(redOf(BayerRG12Packed), (std::vector<uint16_t>{0xABC, 0x123, 0, 0xABC, 0x123, 0}));
  // PFNC packing: a little-endian bit stream.
  EXPECT_EQ(redOf(BayerRG12p), (std::vector<uint16_t>{0xCAB, 0x123, 0, 0xCAB, 0x123, 0}));
}

TEST_F(ImageFactory, CreateRecordsItsArgumentsAndPadsAShortBuffer) {
  // Three packed pixels need five bytes; four are given (1.5 x 3 truncated).
  uint8_t const bytes[] = {0xFF, 0xFF, 0xFF, 0xFF};
  ImagePtr source(Arena::ImageFactory::Create(bytes, 4, 3, 1, BayerRG12Packed));
  // The simulator records each Create call; exactly one is expected here.
  ASSERT_EQ(ArenaSim::FactoryCreateCalls().size(), 1u);
  auto const call = ArenaSim::FactoryCreateCalls()[0];
  EXPECT_EQ(call.dataSize, 4u);
  EXPECT_EQ(call.width, 3u);
  EXPECT_EQ(call.pixelFormat, BayerRG12Packed);
  // The image reports the four bytes it was given, not the five its size needs.
  EXPECT_EQ(source->GetSizeFilled(), 4u);
  // The third pixel is a red site. Its high byte is 0xFF and its missing nibble is zero, so its
  // red sample, at index 6 of 3 * 3, must be 0xFF0.
  ImagePtr rgb(Arena::ImageFactory::Convert(source.get(), RGB12));
  std::vector<uint8_t> const out(rgb->GetData(), rgb->GetData() + rgb->GetSizeFilled());
  // The third pixel's missing low nibble reads as zero.
  EXPECT_EQ(ArenaSim::Unpack(RGB12, out, 9)[6], 0xFF0);
}

TEST_F(ImageFactory, FailuresArriveAsGenericExceptionsOrNull) {
  uint8_t const bytes[4] = {};
  // Zero width, null data and an unknown pixel format must each throw.
  EXPECT_THROW(Arena::ImageFactory::Create(bytes, 4, 0, 2, BayerRG8), GenICam::GenericException);
  EXPECT_THROW(Arena::ImageFactory::Create(nullptr, 4, 2, 2, BayerRG8), GenICam::GenericException);
  EXPECT_THROW(Arena::ImageFactory::Create(bytes, 4, 2, 2, 0x12345678), GenICam::GenericException);

  ImagePtr source(Arena::ImageFactory::Create(bytes, 4, 2, 2, BayerRG8));
  // A mosaic target is refused.
  EXPECT_THROW(Arena::ImageFactory::Convert(source.get(), BayerRG12), GenICam::GenericException);

  // Converting into the caller's buffer fails as converting into a new image does.
  std::vector<uint8_t> rgb(12, 0xA5);
  // Injected failure: Convert returns null. ConvertInto must then return 0 and leave the caller's
  // buffer as it was.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::ReturnNull);
  EXPECT_EQ(Arena::ImageFactory::Convert(source.get(), RGB8), nullptr);
  EXPECT_EQ(Arena::ImageFactory::ConvertInto(source.get(), RGB8, Arena::DirectionalInterpolation, rgb.data(), 12), 0u);
  EXPECT_EQ(rgb, std::vector<uint8_t>(12, 0xA5));
  // Injected throw carrying a description. GetDescription returns that description alone, while
  // what() must not equal it, so what() carries more than the bare text.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::Throw, "no memory");
  try {
    Arena::ImageFactory::Convert(source.get(), RGB8);
    FAIL() << "expected an exception";
  } catch (GenICam::GenericException const& e) {
    EXPECT_STREQ(e.GetDescription(), "no memory");
    EXPECT_STRNE(e.what(), "no memory");
  }
  EXPECT_THROW(Arena::ImageFactory::ConvertInto(source.get(), RGB8, Arena::DirectionalInterpolation, rgb.data(), 12),
               GenICam::GenericException);
  // Create can also be made to return null instead of throwing.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Create, ArenaSim::FactoryFailure::ReturnNull);
  EXPECT_EQ(Arena::ImageFactory::Create(bytes, 4, 2, 2, BayerRG8), nullptr);

  // Only factory images may be destroyed, and each once.
  Arena::IImage* const raw = source.release();
  Arena::ImageFactory::Destroy(raw);
  EXPECT_THROW(Arena::ImageFactory::Destroy(raw), GenICam::GenericException);
}

}  // namespace
