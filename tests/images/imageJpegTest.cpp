/*
 * Tests Image::SaveAsJpeg against the ArenaSim factory and a JPEG decoder from the test support
 * code. A flat colour in each pixel format, written at an odd size, must decode to that colour at
 * the image's size with the requested chroma sampling. RGB12 samples must be reduced to bytes in a
 * fixed way. Failures of the writer, of the Bayer conversion and of short pixel data must be
 * thrown and logged as expected. MakeImage builds an Image from metadata and bytes, FlatPixels
 * makes the bytes for one colour in a given format through ArenaSim::Pack, and Wide turns a path
 * into the wide string SaveAsJpeg takes. The fixture resets the simulator around each test, checks
 * that no factory image is left, and gives each test a temporary folder for its files.
 */
#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataTypes/image.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"
#include "pelno/sdk/utilities.h"
#include "support/jpegDecoder.h"
#include "support/logCapture.h"
#include "support/processFixtures.h"

namespace {

namespace fs = std::filesystem;
namespace Pfnc = ArenaSim::Pfnc;
using pelno::data::Image;
using pelno::sdk::PixelFormat;
using pelno::test::DecodedJpeg;
using pelno::test::DecodeJpegFile;

// A PixelFormat value with no enumerator. The tests expect SaveAsJpeg to write and size it as
// RGB8, so 35 bytes for 4x3 is one byte short of 36.
constexpr auto UNNAMED_FORMAT = static_cast<PixelFormat>(9);

Image MakeImage(PixelFormat format, uint32_t width, uint32_t height, std::vector<uint8_t> const& pixels) {
  pelno::sdk::ImageMetaData meta{};
  meta.width = width;
  meta.height = height;
  meta.pixelFormat = format;
  Image image;
  image.SetMetaData(meta);
  image.SetPixelData(pixels.data(), pixels.size());
  return image;
}

// The format's bytes for a picture of one colour; mosaics repeat R G / G B.
std::vector<uint8_t> FlatPixels(PixelFormat format, size_t width, size_t height, uint16_t const (&rgb)[3]) {
  std::vector<uint16_t> samples;
  // Defaults are a mosaic, a 4-bit shift and RGB8 packing. Each case replaces what differs, and
  // any other format, the unnamed one included, is packed as RGB8 triples with no shift.
  uint64_t pfnc = Pfnc::RGB8;
  bool mosaic = true;
  // A shift of 4 scales 8-bit colour values to 12-bit samples, so 200 becomes 3200; the 8-bit
  // formats set it to 0.
  int shift = 4;
  switch (format) {
    case pelno::sdk::BayerRG8: pfnc = Pfnc::BayerRG8, shift = 0; break;
    case pelno::sdk::BayerRG12: pfnc = Pfnc::BayerRG12; break;
    case pelno::sdk::BayerRG12packed: pfnc = Pfnc::BayerRG12Packed; break;
    case pelno::sdk::RGB12: pfnc = Pfnc::RGB12, mosaic = false; break;
    default: mosaic = false, shift = 0;
  }
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      if (mosaic) {
        // (y % 2) + (x % 2) gives 0 at even-even pixels (R), 1 where one coordinate is odd (G),
        // and 2 at odd-odd pixels (B).
        samples.push_back(static_cast<uint16_t>(rgb[(y % 2) + (x % 2)] << shift));
      } else {
        for (uint16_t const c : rgb) samples.push_back(static_cast<uint16_t>(c << shift));
      }
    }
  }
  return ArenaSim::Pack(pfnc, samples);
}

std::wstring Wide(fs::path const& path) {
  // The path's UTF-8 text is re-encoded as UTF-32 in a std::wstring.
  return pelno::utilities::ConvertOrdinaryToWide(path.string(), pelno::utilities::ORDINARY_UTF8,
                                                 pelno::utilities::WIDE_UTF32);
}

class ImageJpeg : public ::testing::Test {
 protected:
  void SetUp() override { ArenaSim::Reset(); }
  void TearDown() override {
    EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
    ArenaSim::Reset();
  }

  fs::path File(std::string const& name) const { return folder.Path() / name; }

  pelno::test::TemporaryFolder folder;
};

// --- Every format ends up as the same picture ---------------------------------------------------

struct FormatCase {
  char const* name;
  PixelFormat format;
  bool chromaSubsampling;
};

void PrintTo(FormatCase const& c, std::ostream* os) { *os << c.name; }

class EveryFormat : public ImageJpeg, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(EveryFormat, WritesTheColourAtTheImageSize) {
  auto const& c = GetParam();
  // Odd sizes: half a packed pair at the end, partial blocks at the edges.
  constexpr uint32_t width = 37;
  constexpr uint32_t height = 23;
  uint16_t const colour[3] = {200, 100, 50};
  Image const image = MakeImage(c.format, width, height, FlatPixels(c.format, width, height, colour));
  fs::path const path = File("flat.jpg");
  pelno::test::LogCapture log;

  image.SaveAsJpeg(Wide(path), 95, c.chromaSubsampling);

  EXPECT_TRUE(log.Lines().empty());
  // The expected decoded size is width * height * 3, here 37 * 23 * 3 = 2553 bytes.
  DecodedJpeg const d = DecodeJpegFile(path.string(), size_t{width} * height * 3);
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.baseline);
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  ASSERT_EQ(d.components, 3);
  // With subsampling the luma component is sampled 2x2 (4:2:0), without it 1x1 (4:4:4); both
  // chroma components are always 1x1.
  int const luma = c.chromaSubsampling ? 2 : 1;
  EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{luma, luma}, {1, 1}, {1, 1}}));
  // The tolerance of 4 allows for JPEG loss. For the 12-bit formats the samples 3200, 1600 and 800
  // must come back as 200, 100 and 50 after the reduction.
  for (size_t i = 0; i < d.rgb.size(); ++i) ASSERT_NEAR(d.rgb[i], colour[i % 3], 4) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat,
                         ::testing::Values(FormatCase{"RGB8_420", pelno::sdk::RGB8, true},
                                           FormatCase{"RGB8_444", pelno::sdk::RGB8, false},
                                           FormatCase{"RGB12", pelno::sdk::RGB12, true},
                                           FormatCase{"BayerRG8", pelno::sdk::BayerRG8, false},
                                           FormatCase{"BayerRG12", pelno::sdk::BayerRG12, true},
                                           FormatCase{"BayerRG12packed", pelno::sdk::BayerRG12packed, false},
                                           FormatCase{"UnnamedFormatAsRGB8", UNNAMED_FORMAT, true}),
                         [](auto const& info) { return std::string(info.param.name); });

struct Rgb12Case {
  uint16_t sample;
  uint8_t written;
};

void PrintTo(Rgb12Case const& c, std::ostream* os) { *os << "sample " << c.sample; }

class Rgb12Reduction : public ImageJpeg, public ::testing::WithParamInterface<Rgb12Case> {};

// A flat grey survives JPEG at full quality without chroma subsampling unchanged.
TEST_P(Rgb12Reduction, KeepsTheLowByteOfTheSampleShiftedByFour) {
  auto const& c = GetParam();
  std::vector<uint8_t> pixels;
  // 8 * 8 * 3 = 192 samples, each stored as two little-endian bytes, low byte first.
  for (int i = 0; i < 8 * 8 * 3; ++i) {
    pixels.push_back(static_cast<uint8_t>(c.sample & 0xFF));
    pixels.push_back(static_cast<uint8_t>(c.sample >> 8));
  }
  fs::path const path = File("grey.jpg");

  MakeImage(pelno::sdk::RGB12, 8, 8, pixels).SaveAsJpeg(Wide(path), 100, false);

  // Half the pixel bytes, 192, is one decoded byte per sample.
  DecodedJpeg const d = DecodeJpegFile(path.string(), pixels.size() / 2);
  ASSERT_TRUE(d.ok);
  for (size_t i = 0; i < d.rgb.size(); ++i) ASSERT_EQ(d.rgb[i], c.written) << "byte " << i;
}

// Worked reductions: 0x0FFF >> 4 = 0xFF = 255; 0x0010 gives 1; 0x000F gives 0; 0x0808 gives 0x80 =
// 128. 0x1010 >> 4 is 0x101, whose low byte is 1, so bits above the twelfth are dropped rather
// than clamped.
INSTANTIATE_TEST_SUITE_P(Samples, Rgb12Reduction,
                         ::testing::Values(Rgb12Case{0x0FFF, 255}, Rgb12Case{0x0010, 1}, Rgb12Case{0x000F, 0},
                                           Rgb12Case{0x0808, 128}, Rgb12Case{0x1010, 1}),
                         [](auto const& info) { return std::to_string(info.param.sample); });

// --- Writer failures ----------------------------------------------------------------------------

TEST_F(ImageJpeg, UnopenablePathIsLoggedAndRethrown) {
  Image const image = MakeImage(pelno::sdk::RGB8, 2, 2, std::vector<uint8_t>(12, 7));
  pelno::test::LogCapture log;

  try {
    image.SaveAsJpeg(Wide(File("missing/out.jpg")), 90, true);
    FAIL() << "expected an exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Could not write to file. Failed to open file.");
  }

  auto const lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, pelno::sdk::INFO);
  EXPECT_EQ(lines[0].message, L"Caught libjpeg runtime error: Could not write to file. Failed to open file.");
}

// A new image from CreateImage has no pixels. libjpeg's own message is logged as an ERROR, and the
// rethrow is logged at INFO. The output file was already created, so a zero-byte file is left
// behind.
TEST_F(ImageJpeg, EmptyImageTakesTheLibjpegErrorPath) {
  fs::path const path = File("empty.jpg");
  pelno::test::LogCapture log;

  try {
    pelno::sdk::CreateImage()->SaveAsJpeg(Wide(path), 90, true);
    FAIL() << "expected an exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Error in libjpeg");
  }

  auto const lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, pelno::sdk::ERROR);
  EXPECT_EQ(lines[0].message, L"Error in libJpeg.Empty JPEG image (DNL not supported)");
  EXPECT_EQ(lines[1].severity, pelno::sdk::INFO);
  EXPECT_EQ(lines[1].message, L"Caught libjpeg runtime error: Error in libjpeg");
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

// --- Conversion failures ------------------------------------------------------------------------

TEST_F(ImageJpeg, GenICamConversionFailureBecomesCode27) {
  // A description that is not UTF-8 is still only logged: it must not change the error.
  struct Case {
    char const* description;
    wchar_t const* logged;
  };
  // The byte 0xFF is not valid UTF-8, so the logged wide text must hold U+FFFD in its place, while
  // the thrown text keeps the description exactly.
  for (Case const& c : {Case{"no memory", L"no memory"}, Case{"no \xff memory", L"no \uFFFD memory"}}) {
    SCOPED_TRACE(c.description);
    // The factory throws a GenICam exception during conversion. SaveAsJpeg turns it into an SDK
    // Exception of type UNKNOWN_ERROR and logs it once at INFO.
    ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::Throw,
                                c.description);
    uint16_t const colour[3] = {1, 2, 3};
    Image const image = MakeImage(pelno::sdk::BayerRG12, 4, 4, FlatPixels(pelno::sdk::BayerRG12, 4, 4, colour));
    fs::path const path = File("bayer.jpg");
    pelno::test::LogCapture log;

    try {
      image.SaveAsJpeg(Wide(path), 90, true);
      ADD_FAILURE() << "expected an exception";
    } catch (pelno::sdk::Exception const& e) {
      EXPECT_EQ(e.GetType(), pelno::sdk::UNKNOWN_ERROR);
      EXPECT_EQ(std::string(e.what()),
                std::string("Exception: An error occurred that is not specifically handled by this SDK. Extra "
                            "information: Failed to convert Bayer image to RGB8 for JPEG saving: ") +
                    c.description);
    }

    auto const lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, pelno::sdk::INFO);
    EXPECT_EQ(lines[0].message, std::wstring(L"GenICam exception while converting to RGB8 during SaveAsJpeg: ") +
                                    c.logged);
    // The conversion fails before any output file is opened.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(ImageJpeg, ConverterRuntimeErrorPassesUnlogged) {
  // A null conversion result makes the converter throw std::runtime_error. Unlike the GenICam
  // case, it reaches the caller unchanged and is not logged.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::ReturnNull);
  Image const image = MakeImage(pelno::sdk::BayerRG8, 4, 4, std::vector<uint8_t>(16, 9));
  fs::path const path = File("bayer.jpg");
  pelno::test::LogCapture log;

  try {
    image.SaveAsJpeg(Wide(path), 90, true);
    FAIL() << "expected an exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Failed to convert RGB8");
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(fs::exists(path));
}

// --- Pixel bytes shorter than the image needs ---------------------------------------------------

struct ShortCase {
  char const* name;
  PixelFormat format;
  uint32_t width;
  uint32_t height;
  size_t pixelBytes;
};

void PrintTo(ShortCase const& c, std::ostream* os) { *os << c.name; }

class ShortPixels : public ImageJpeg, public ::testing::WithParamInterface<ShortCase> {};

// The length check happens before conversion: no file is written and no factory image is
// requested.
TEST_P(ShortPixels, AreRefusedBeforeAnythingIsRead) {
  auto const& c = GetParam();
  // Read back from its serialized form, the way such an image usually arrives.
  auto image = pelno::sdk::CreateImage();
  image->Deserialize(MakeImage(c.format, c.width, c.height, std::vector<uint8_t>(c.pixelBytes, 0x5A)).Serialize());
  fs::path const path = File("short.jpg");

  try {
    image->SaveAsJpeg(Wide(path), 90, true);
    FAIL() << "expected an exception";
  } catch (pelno::sdk::Exception const& e) {
    EXPECT_EQ(e.GetType(), pelno::sdk::IMAGE_DATA_INVALID);
    EXPECT_NE(std::string(e.what()).find("pixel data too short"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(ArenaSim::FactoryCreateCalls().empty());
}

// Each byte count is one short of what the image needs: 36 for RGB8, 72 for RGB12, 12 for
// BayerRG8, 24 for BayerRG12. Packed 5x3 needs 7*3 + 2 = 23 bytes. For Huge, (2^32 - 1)^2 * 6
// exceeds 2^64, and it must still be refused rather than wrap round to a small count.
INSTANTIATE_TEST_SUITE_P(
    Formats, ShortPixels,
    ::testing::Values(ShortCase{"RGB8", pelno::sdk::RGB8, 4, 3, 35}, ShortCase{"RGB12", pelno::sdk::RGB12, 4, 3, 71},
                      ShortCase{"BayerRG8", pelno::sdk::BayerRG8, 4, 3, 11},
                      ShortCase{"BayerRG12", pelno::sdk::BayerRG12, 4, 3, 23},
                      // 15 pixels: seven full pairs and half of one more.
                      ShortCase{"BayerRG12packed", pelno::sdk::BayerRG12packed, 5, 3, 22},
                      ShortCase{"UnnamedFormat", UNNAMED_FORMAT, 4, 3, 35},
                      // Sizes whose byte count does not fit in 64 bits.
                      ShortCase{"Huge", pelno::sdk::RGB12, 0xFFFFFFFF, 0xFFFFFFFF, 16}),
    [](auto const& info) { return std::string(info.param.name); });

// The converter asks the factory for a source size worked out in single precision,
// which here is one byte more than the image holds: it must get padded bytes, never
// the byte behind the pixels (the address sanitizer build would see that read).
TEST_F(ImageJpeg, LargeMosaicIsNotReadPastItsPixels) {
  // Conversion fails on purpose, so only the create call that came before it is inspected.
  ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Convert, ArenaSim::FactoryFailure::ReturnNull);
  constexpr uint32_t width = 16777219;
  Image const image = MakeImage(pelno::sdk::BayerRG8, width, 1, std::vector<uint8_t>(width, 3));

  EXPECT_THROW(image.SaveAsJpeg(Wide(File("wide.jpg")), 90, true), std::runtime_error);

  auto const calls = ArenaSim::FactoryCreateCalls();
  ASSERT_EQ(calls.size(), 1u);
  // 16777219 rounded in single precision is 16777220, one byte more than the image holds.
  EXPECT_EQ(calls[0].dataSize, size_t{width} + 1);
}

}  // namespace
