/*
 * Checks the static conversions of BayerConverter against the ArenaSim simulation of the Arena
 * SDK: the size and pixel code handed to the image factory, the pictures made from 2x2 mosaics,
 * how factory failures are thrown and written to std::cerr, and how the Arena system is opened.
 * Every fixture test resets the simulator before and after, and on tear-down it requires that no
 * factory image is still live, so each test also checks that the converter gives back every image
 * it made. CerrCapture redirects std::cerr for as long as it lives, so tests can compare what the
 * converter printed.
 */
#include <gtest/gtest.h>

#include <ArenaApi.h>
#include <ArenaSimControl.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "camera/bayerConverter.h"
#include "support/bayerConversions.h"
#include "support/processFixtures.h"

namespace {

using pelno::camera::BayerConverter;
namespace Pfnc = ArenaSim::Pfnc;

using Converter = pelno::test::BayerConversion;
using pelno::test::RG12ToRGB12;
using pelno::test::RG12ToRGB8;
using pelno::test::RG8ToRGB8;

// Takes over std::cerr while alive.
class CerrCapture {
 public:
  // text is declared before saved, so it is already constructed when its buffer is swapped into
  // std::cerr; the old buffer is kept in saved.
  CerrCapture() : saved(std::cerr.rdbuf(text.rdbuf())) {}
  // Putting the saved buffer back on destruction stops std::cerr from pointing into a destroyed
  // stream.
  ~CerrCapture() { std::cerr.rdbuf(saved); }
  // A copy would restore std::cerr a second time from its own saved pointer, so copying is
  // disabled.
  CerrCapture(CerrCapture const&) = delete;
  CerrCapture& operator=(CerrCapture const&) = delete;
  std::string Text() const { return text.str(); }

 private:
  std::ostringstream text;
  std::streambuf* saved;
};

class BayerConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { ArenaSim::Reset(); }
  // This runs before the reset, because the reset would clear the count of live factory images.
  void TearDown() override {
    EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
    ArenaSim::Reset();
  }
};

// --- Sizes and codes handed to the image factory ------------------------------------------------

struct SizeCase {
  char const* name;
  Converter convert;
  size_t width;
  size_t height;
  size_t sourceSize;  // what the factory is told
  uint64_t sourceFormat;
  size_t outputBytes;  // 0: too large to convert here, the factory refuses the source instead
};

void PrintTo(SizeCase const& c, std::ostream* os) { *os << c.name; }

class SourceImage : public BayerConverterTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SourceImage, IsCreatedWithTheSizeAndCodeOfItsLayout) {
  auto const& c = GetParam();
  // The source holds exactly the byte count the factory is expected to be told.
  std::vector<uint8_t> const src(c.sourceSize, 0x55);
  constexpr uint8_t canary = 0xA5;
  // Sixteen canary bytes sit past the expected output, so any write beyond the picture changes one
  // of them.
  std::vector<uint8_t> dst(c.outputBytes + 16, canary);

  // The three huge cases have outputBytes 0. Create is made to return null, so the converter
  // throws before it writes any output, and only the arguments of the create call are checked.
  if (c.outputBytes == 0) {
    ArenaSim::SetFactoryFailure(ArenaSim::FactoryOperation::Create, ArenaSim::FactoryFailure::ReturnNull);
    EXPECT_THROW(c.convert(src.data(), dst.data(), c.width, c.height), std::runtime_error);
  } else {
    c.convert(src.data(), dst.data(), c.width, c.height);
    // The converted picture fills dst exactly.
    for (size_t i = c.outputBytes; i < dst.size(); ++i) ASSERT_EQ(dst[i], canary) << "byte " << i;
    // The canary loop alone can't show that the picture reached its last byte; this check can.
    EXPECT_NE(dst[c.outputBytes - 1], canary);
  }

  auto const calls = ArenaSim::FactoryCreateCalls();
  // Each conversion makes exactly one create call, whether it succeeds or fails.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dataSize, c.sourceSize);
  EXPECT_EQ(calls[0].width, c.width);
  EXPECT_EQ(calls[0].height, c.height);
  EXPECT_EQ(calls[0].pixelFormat, c.sourceFormat);
}

// Worked sizes: RG8 4x2 is 8 pixels at 1 byte each, so 8 bytes, and 4*2*3 = 24 output bytes. RG12
// packed 3x1 is 3*1.5 = 4.5 bytes, truncated to 4. RG12 to RGB12 3x2 gives 6*3*2 = 36 output
// bytes. In float, 16777219 is a tie between 16777218 and 16777220 and goes to the even 16777220.
// 4097*4097 = 16785409 goes down to 16785408. For RG12, 16777220 is then doubled to 33554440.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SourceImage,
    ::testing::Values(SizeCase{"RG8_4x2", RG8ToRGB8(), 4, 2, 8, Pfnc::BayerRG8, 24},
                      SizeCase{"RG12_4x2", RG12ToRGB8(false), 4, 2, 16, Pfnc::BayerRG12, 24},
                      // 4.5 bytes truncated; the camera's own packing.
                      SizeCase{"RG12Packed_3x1", RG12ToRGB8(true), 3, 1, 4, Pfnc::BayerRG12Packed, 9},
                      SizeCase{"RG12ToRGB12_3x2", RG12ToRGB12(false), 3, 2, 12, Pfnc::BayerRG12, 36},
                      // The RGB12 converter reads the PFNC packing instead.
                      SizeCase{"RG12pToRGB12_3x1", RG12ToRGB12(true), 3, 1, 4, Pfnc::BayerRG12p, 18},
                      // Above 2^24 the pixel count is rounded to single precision before the multiplication.
                      SizeCase{"RG8_RoundsUp", RG8ToRGB8(), 16777219, 1, 16777220, Pfnc::BayerRG8, 0},
                      SizeCase{"RG8_RoundsDown", RG8ToRGB8(), 4097, 4097, 16785408, Pfnc::BayerRG8, 0},
                      SizeCase{"RG12_RoundsUp", RG12ToRGB8(false), 16777219, 1, 33554440, Pfnc::BayerRG12, 0}),
    [](auto const& info) { return std::string(info.param.name); });

// --- Pictures -----------------------------------------------------------------------------------

struct PictureCase {
  char const* name;
  Converter convert;
  uint64_t sourceFormat;
  uint64_t targetFormat;
  std::vector<uint16_t> mosaic;  // R G / G B
  std::vector<uint16_t> expected;
};

void PrintTo(PictureCase const& c, std::ostream* os) { *os << c.name; }

class Picture : public BayerConverterTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(Picture, MissingColoursComeFromTheNeighbours) {
  auto const& c = GetParam();
  std::vector<uint8_t> const src = ArenaSim::Pack(c.sourceFormat, c.mosaic);
  // The output buffer is exactly the target format's size for 2x2, with no spare bytes.
  std::vector<uint8_t> dst(ArenaSim::ImageSize(c.targetFormat, 2, 2));

  c.convert(src.data(), dst.data(), 2, 2);

  EXPECT_EQ(ArenaSim::Unpack(c.targetFormat, dst, 12), c.expected);
}

// Traced from the mosaic R=10, G=20 | G=30, B=40: every pixel takes the single R and the single B.
// The two green pixels keep their own green, and the R and B pixels get the mean green (20+30)/2 =
// 25. Pixels are listed row by row.
std::vector<uint16_t> const RGB8_PICTURE{10, 25, 40, /**/ 10, 20, 40, /**/ 10, 30, 40, /**/ 10, 25, 40};
// The same mosaic scaled by 16. Dividing by 16 again gives RGB8_PICTURE; kept at 12 bits, the mean
// green is (320+480)/2 = 400.
std::vector<uint16_t> const MOSAIC_12{160, 320, 480, 640};
std::vector<uint16_t> const RGB12_PICTURE{160, 400, 640, /**/ 160, 320, 640, /**/ 160, 480, 640, /**/ 160, 400, 640};

INSTANTIATE_TEST_SUITE_P(
    Mosaics, Picture,
    ::testing::Values(
        PictureCase{"RG8ToRGB8", RG8ToRGB8(), Pfnc::BayerRG8, Pfnc::RGB8, {10, 20, 30, 40}, RGB8_PICTURE},
        PictureCase{"RG12ToRGB8", RG12ToRGB8(false), Pfnc::BayerRG12, Pfnc::RGB8, MOSAIC_12, RGB8_PICTURE},
        PictureCase{"RG12PackedToRGB8", RG12ToRGB8(true), Pfnc::BayerRG12Packed, Pfnc::RGB8, MOSAIC_12,
                    RGB8_PICTURE},
        PictureCase{"RG12ToRGB12", RG12ToRGB12(false), Pfnc::BayerRG12, Pfnc::RGB12, MOSAIC_12, RGB12_PICTURE},
        PictureCase{"RG12pToRGB12", RG12ToRGB12(true), Pfnc::BayerRG12p, Pfnc::RGB12, MOSAIC_12, RGB12_PICTURE}),
    [](auto const& info) { return std::string(info.param.name); });

// Both converters are given the same BayerRG12Packed bytes. The RGB8 converter decodes them to the
// expected picture, but with packed set the RGB12 converter reads another packing, so its result
// still differs once reduced to 8 bits.
TEST_F(BayerConverterTest, PackedConvertersReadDifferentLayouts) {
  std::vector<uint8_t> const src = ArenaSim::Pack(Pfnc::BayerRG12Packed, MOSAIC_12);
  std::vector<uint8_t> rgb8(12);
  std::vector<uint8_t> rgb12(24);

  BayerConverter::ConvertBayerRG12ToRGB8(src.data(), rgb8.data(), 2, 2, true);
  BayerConverter::ConvertBayerRG12ToRGB12(src.data(), rgb12.data(), 2, 2, true);

  std::vector<uint16_t> reduced = ArenaSim::Unpack(Pfnc::RGB12, rgb12, 12);
  // A right shift by 4 brings 12-bit samples to the 8-bit range, so the two outputs can be
  // compared.
  for (auto& sample : reduced) sample = static_cast<uint16_t>(sample >> 4);
  EXPECT_EQ(ArenaSim::Unpack(Pfnc::RGB8, rgb8, 12), RGB8_PICTURE);
  EXPECT_NE(reduced, RGB8_PICTURE);
}

// --- Failures -----------------------------------------------------------------------------------

struct FailureCase {
  char const* name;
  ArenaSim::FactoryOperation operation;
  Converter convert;
  char const* text;
};

void PrintTo(FailureCase const& c, std::ostream* os) { *os << c.name; }

class FactoryFailure : public BayerConverterTest, public ::testing::WithParamInterface<FailureCase> {};

// Either way the images made so far go back to the factory (checked on tear-down).
TEST_P(FactoryFailure, IsReportedAndReleasesTheSource) {
  auto const& c = GetParam();
  // 32 source bytes and 48 output bytes are more than any 2x2 layout in these cases reads or
  // writes.
  std::vector<uint8_t> const src(32, 1);
  std::vector<uint8_t> dst(48, 0);
  auto const convert = [&] { c.convert(src.data(), dst.data(), 2, 2); };

  // A null result from the factory becomes a std::runtime_error carrying the case's text, and
  // nothing is printed.
  ArenaSim::SetFactoryFailure(c.operation, ArenaSim::FactoryFailure::ReturnNull);
  {
    CerrCapture cerr;
    try {
      convert();
      ADD_FAILURE() << "expected a runtime error";
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(cerr.Text(), "");
  }

  // A throwing factory's GenICam exception passes through with its description unchanged.
  ArenaSim::SetFactoryFailure(c.operation, ArenaSim::FactoryFailure::Throw, "factory broke");
  {
    CerrCapture cerr;
    try {
      convert();
      ADD_FAILURE() << "expected the GenICam exception";
    } catch (GenICam::GenericException const& e) {
      EXPECT_STREQ(e.GetDescription(), "factory broke");
    }
    // Only a failure to make the source image is written out here.
    bool const creating = c.operation == ArenaSim::FactoryOperation::Create;
    EXPECT_EQ(cerr.Text(), creating ? "factory broke\n" : "");
  }
}

// The create failure carries the same text for the RG8 and the RG12 converter, and the convert
// failure names the target format.
INSTANTIATE_TEST_SUITE_P(
    Operations, FactoryFailure,
    ::testing::Values(FailureCase{"CreateRG8", ArenaSim::FactoryOperation::Create, RG8ToRGB8(),
                                  "Failed to allocate memory from BayerRG8 data"},
                      FailureCase{"CreateRG12", ArenaSim::FactoryOperation::Create, RG12ToRGB12(true),
                                  "Failed to allocate memory from BayerRG8 data"},
                      FailureCase{"ConvertRG8", ArenaSim::FactoryOperation::Convert, RG8ToRGB8(),
                                  "Failed to convert RGB8"},
                      FailureCase{"ConvertRG12ToRGB8", ArenaSim::FactoryOperation::Convert, RG12ToRGB8(true),
                                  "Failed to convert RGB8"},
                      FailureCase{"ConvertRG12ToRGB12", ArenaSim::FactoryOperation::Convert, RG12ToRGB12(false),
                                  "Failed to convert RGB12"}),
    [](auto const& info) { return std::string(info.param.name); });

// A zero size is refused by the factory and arrives as its exception.
TEST_F(BayerConverterTest, ZeroSizeIsReportedAsTheFactorysException) {
  uint8_t const src[1] = {0};
  CerrCapture cerr;
  // The output pointer is null, which is harmless only because the factory throws before anything
  // is written.
  EXPECT_THROW(BayerConverter::ConvertBayerRG8ToRGB8(src, nullptr, 0, 0), GenICam::GenericException);
  // The factory's exception is also printed to std::cerr, so the captured text must not be empty.
  EXPECT_NE(cerr.Text(), "");
}

// --- The Arena system ---------------------------------------------------------------------------

// Needs a process in which nothing has opened the system yet.
TEST(BayerConverterSystem, FirstConversionOpensTheSystemAndRetriesAfterAFailedOpen) {
  // The lambda runs in a process in which no earlier test has opened the Arena system.
  pelno::test::RunInFreshProcess([] {
    ASSERT_FALSE(ArenaSim::IsSystemOpen());
    uint8_t const src[4] = {10, 20, 30, 40};
    std::vector<uint8_t> dst(12);

    // A failed open is printed and rethrown, no source image is requested, and the system stays
    // closed.
    ArenaSim::FailOpenSystem("no network adapter");
    {
      CerrCapture cerr;
      EXPECT_THROW(BayerConverter::ConvertBayerRG8ToRGB8(src, dst.data(), 2, 2), GenICam::GenericException);
      EXPECT_EQ(cerr.Text(), "no network adapter\n");
    }
    EXPECT_FALSE(ArenaSim::IsSystemOpen());
    EXPECT_TRUE(ArenaSim::FactoryCreateCalls().empty());

    ArenaSim::FailOpenSystem("");
    // The next conversion tries the open again and succeeds, so a failed open is not remembered.
    BayerConverter::ConvertBayerRG8ToRGB8(src, dst.data(), 2, 2);
    EXPECT_TRUE(ArenaSim::IsSystemOpen());
    // The system stays open: a second conversion does not open it again.
    ArenaSim::FailOpenSystem("must not be opened twice");
    BayerConverter::ConvertBayerRG8ToRGB8(src, dst.data(), 2, 2);
    EXPECT_TRUE(ArenaSim::IsSystemOpen());
    // The successful conversions also gave back every image they made.
    EXPECT_EQ(ArenaSim::LiveFactoryImages(), 0u);
  });
}

}  // namespace
