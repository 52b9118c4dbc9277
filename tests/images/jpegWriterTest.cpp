/*
 * Tests for the JPEG writer. Each test saves an RGB buffer through LibJpegTurboWrapper into a
 * fresh temporary directory that the fixture creates and removes. Success cases decode the file
 * with the test decoder and check its size, sampling factors, luma DC quantiser and pixels.
 * Failure cases check the exception text, the logged lines and the count of open descriptors. A
 * separate suite pins the number of rows the writer hands libjpeg per write for a given height.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pelno/sdk/utilities.h"
#include "support/jpegDecoder.h"
#include "support/logCapture.h"
#include "utilities/libJpegTurboWrapper.h"

namespace {

namespace fs = std::filesystem;
using pelno::test::DecodedJpeg;
using pelno::test::DecodeJpegFile;
using pelno::utilities::LibJpegTurboWrapper;

// The writer takes its path as a wide string, so UTF-8 paths are converted to UTF-32 here.
std::wstring Wide(std::string const& utf8) {
  return pelno::utilities::ConvertOrdinaryToWide(utf8, pelno::utilities::ORDINARY_UTF8,
                                                 pelno::utilities::WIDE_UTF32);
}

bool Save(std::string const& path, std::size_t width, std::size_t height, std::vector<std::uint8_t> const& rgb,
          int quality = 90, bool chromaSubsampling = true) {
  // The image view holds only rgb.data(), so rgb must outlive the call.
  return LibJpegTurboWrapper{}.SaveImageAsRGB8({width, height, rgb.data()}, Wide(path), quality, chromaSubsampling);
}

// The writer's FILE must be closed on every path; glibc keeps open FILEs
// reachable, so the leak checker would not see one left open.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor of its own while counting, but it does so on every call, so
  // two counts still compare equal.
  for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// --- Fixture ------------------------------------------------------------------------------------

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why it gets the writable buffer; dir is set
    // only after it succeeds.
    std::string pattern = (fs::temp_directory_path() / "pelno-jpeg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps TearDown from throwing if the directory is already gone.
    fs::remove_all(dir, ignored);
  }
  std::string File(std::string const& name) const { return dir + "/" + name; }

  std::string dir;
};

template <typename Param>
class TempDirParamTest : public TempDirTest, public ::testing::WithParamInterface<Param> {};

// --- Written files decode to what was given -----------------------------------------------------

struct FlatCase {
  int quality;
  bool chromaSubsampling;
  // Luma sampling factor for both axes: 2 with 4:2:0 subsampling, 1 without.
  int lumaFactor;
  int lumaDcQuant;  // shows the quality libjpeg really used
  // Largest allowed difference of any decoded byte from the flat colour.
  int tolerance;
};

// Lets gtest name the case by quality in failure messages instead of dumping its bytes.
void PrintTo(FlatCase const& c, std::ostream* os) { *os << "quality " << c.quality; }

using FlatColour = TempDirParamTest<FlatCase>;

TEST_P(FlatColour, DecodesToSizeSamplingAndColour) {
  auto const& c = GetParam();
  std::size_t const width = 37;
  std::size_t const height = 23;
  std::uint8_t const colour[3] = {200, 100, 50};
  std::vector<std::uint8_t> rgb(width * height * 3);
  // i % 3 picks the channel; byte 4, for example, is the green of pixel 1, so it gets 100.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = colour[i % 3];
  // A non-ASCII name must arrive on disk under its UTF-8 form.
  std::string const path = File("bild_\xc3\xa9\xe4\xb8\xad.jpg");
  // Counted before saving, so an equal count afterwards shows that Save closed its file.
  std::size_t const descriptors = OpenDescriptors();

  ASSERT_TRUE(Save(path, width, height, rgb, c.quality, c.chromaSubsampling));
  EXPECT_EQ(OpenDescriptors(), descriptors);

  DecodedJpeg const d = DecodeJpegFile(path, rgb.size());
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.baseline);
  EXPECT_EQ(d.width, width);
  EXPECT_EQ(d.height, height);
  ASSERT_EQ(d.components, 3);
  // Chroma components stay 1x1 in both modes; only luma changes with subsampling.
  EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{c.lumaFactor, c.lumaFactor}, {1, 1}, {1, 1}}));
  EXPECT_EQ(d.lumaDcQuant, c.lumaDcQuant);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    ASSERT_NEAR(d.rgb[i], colour[i % 3], c.tolerance) << "byte " << i;
  }
}

// At quality 0, clamped to 1, the luma DC quantiser reaches 255, so that case allows a tolerance
// of 48.
INSTANTIATE_TEST_SUITE_P(Qualities, FlatColour,
                         ::testing::Values(FlatCase{90, true, 2, 3, 4}, FlatCase{90, false, 1, 3, 4},
                                           // Out-of-range qualities are limited by libjpeg to 1 and 100.
                                           FlatCase{0, true, 2, 255, 48}, FlatCase{150, false, 1, 1, 3}),
                         [](auto const& info) {
                           // Gives names such as Quality90_420 and Quality150_444.
                           return "Quality" + std::to_string(info.param.quality) +
                                  (info.param.chromaSubsampling ? "_420" : "_444");
                         });

using RowOrder = TempDirParamTest<std::size_t>;

// Every batch of rows must land at its own place in the picture.
TEST_P(RowOrder, RowsDecodeInPlace) {
  std::size_t const width = 8;
  std::size_t const height = GetParam();
  // Each row has its own grey, e.g. row 65 gives (65 % 64) * 4 = 4; the largest value, 63 * 4 =
  // 252, fits a byte.
  auto const grey = [](std::size_t row) { return static_cast<std::uint8_t>((row % 64) * 4); };
  std::vector<std::uint8_t> rgb(width * height * 3);
  // width * 3 = 24 bytes per row, so i / 24 is the row index.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = grey(i / (width * 3));
  std::string const path = File("rows.jpg");

  // Quality 100 without subsampling keeps every byte within 3 of its input.
  ASSERT_TRUE(Save(path, width, height, rgb, 100, false));

  DecodedJpeg const d = DecodeJpegFile(path, rgb.size());
  ASSERT_TRUE(d.ok);
  ASSERT_EQ(d.height, height);
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    ASSERT_NEAR(d.rgb[i], rgb[i], 3) << "row " << i / (width * 3);
  }
}

// By RowsPerWrite these heights are written in batches of 1080, 16 and 1 rows: 2, 75 and 1081
// batches.
INSTANTIATE_TEST_SUITE_P(Heights, RowOrder, ::testing::Values(2160, 1200, 1081),
                         [](auto const& info) { return std::to_string(info.param); });

struct RowsCase {
  std::uint32_t height;
  std::uint32_t rows;
};

void PrintTo(RowsCase const& c, std::ostream* os) { *os << "height " << c.height; }

class RowsPerWrite : public ::testing::TestWithParam<RowsCase> {};

TEST_P(RowsPerWrite, FollowsHeight) {
  // The cases pin the batch size, for example 1200 rows gives 16, 1081 gives 1 and a height of 0
  // gives 1080.
  EXPECT_EQ(pelno::utilities::JpegRowsPerWrite(GetParam().height), GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(Heights, RowsPerWrite,
                         ::testing::Values(RowsCase{1080, 1080}, RowsCase{2160, 1080}, RowsCase{0, 1080},
                                           RowsCase{2048, 1024}, RowsCase{4096, 1024}, RowsCase{1536, 512},
                                           RowsCase{1200, 16}, RowsCase{2, 2}, RowsCase{1081, 1},
                                           RowsCase{1, 1}),
                         [](auto const& info) { return "Height" + std::to_string(info.param.height); });

// --- Failures -----------------------------------------------------------------------------------

using JpegWriterFailure = TempDirTest;

TEST_F(JpegWriterFailure, UnopenablePathThrowsAndLogsNothing) {
  std::vector<std::uint8_t> const rgb(3 * 4 * 4, 128);
  // A path under a missing directory and the directory itself both fail at opening.
  for (std::string const& path : {File("missing/out.jpg"), dir}) {
    pelno::test::LogCapture log;
    try {
      Save(path, 4, 4, rgb);
      ADD_FAILURE() << "expected an exception for " << path;
    } catch (std::runtime_error const& e) {
      EXPECT_STREQ(e.what(), "Could not write to file. Failed to open file.");
    }
    // An open failure only throws; unlike a libjpeg failure it logs nothing.
    EXPECT_TRUE(log.Lines().empty()) << path;
  }
  // The writer does not create missing parent directories.
  EXPECT_FALSE(fs::exists(File("missing")));
}

struct LibjpegFailureCase {
  char const* name;
  std::size_t width;
  std::size_t height;
  bool toFullDevice;  // writes fail with "no space left"
  // libjpeg's own text, which the log line carries right after the "Error in libJpeg." prefix.
  wchar_t const* message;
};

void PrintTo(LibjpegFailureCase const& c, std::ostream* os) { *os << c.name; }

using LibjpegFailure = TempDirParamTest<LibjpegFailureCase>;

TEST_P(LibjpegFailure, LogsLibjpegTextAndThrows) {
  auto const& c = GetParam();
  // Without /dev/full there is no device whose writes fail with a full disk.
  if (c.toFullDevice && !fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string const path = c.toFullDevice ? std::string("/dev/full") : File("failed.jpg");
  std::vector<std::uint8_t> rgb(64 * 64 * 3, 77);  // covers the full-device case; the others fail before reading rows
  pelno::test::LogCapture log;
  std::size_t const descriptors = OpenDescriptors();

  try {
    Save(path, c.width, c.height, rgb);
    FAIL() << "expected an exception";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "Error in libjpeg");
  }
  // The file is closed on the libjpeg error path too.
  EXPECT_EQ(OpenDescriptors(), descriptors);

  auto const lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, pelno::sdk::ERROR);
  // The prefix and libjpeg's text are joined with no space between them.
  EXPECT_EQ(lines[0].message, std::wstring(L"Error in libJpeg.") + c.message);
  if (!c.toFullDevice) {
    // The file was opened before libjpeg failed: it stays, empty.
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(fs::file_size(path), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LibjpegFailure,
    ::testing::Values(LibjpegFailureCase{"Empty", 0, 0, false, L"Empty JPEG image (DNL not supported)"},
                      LibjpegFailureCase{"TooWide", 65501, 1, false, L"Maximum supported image dimension is 65500 pixels"},
                      // Must not wrap around to a one-pixel-wide picture.
                      LibjpegFailureCase{"WiderThan32Bits", (std::size_t{1} << 32) + 1, 1, false,
                                         L"Maximum supported image dimension is 65500 pixels"},
                      LibjpegFailureCase{"DiskFull", 64, 64, true, L"Output file write error --- out of disk space?"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(JpegWriterFailure, ConcurrentFailuresKeepTheirOwnMessages) {
  constexpr int rounds = 200;
  // Each thread fails with its own libjpeg message, so every logged line must carry the text of
  // the save that raised it.
  std::wstring const emptyLine = L"Error in libJpeg.Empty JPEG image (DNL not supported)";
  std::wstring const tooBigLine = L"Error in libJpeg.Maximum supported image dimension is 65500 pixels";
  // Three bytes suffice: a 0x0 and a 70000-wide image both fail before any row is read.
  std::vector<std::uint8_t> const rgb(3, 0);
  pelno::test::LogCapture log;

  auto const failRepeatedly = [&](std::string const& path, std::size_t width, std::size_t height, int* thrown) {
    for (int i = 0; i < rounds; ++i) {
      try {
        Save(path, width, height, rgb);
      } catch (std::runtime_error const&) {
        ++*thrown;
      }
    }
  };
  int emptyThrown = 0;
  int tooBigThrown = 0;
  {
    // The literal zeros are ints and convert to the lambda's size_t parameters when the thread
    // calls it.
    std::thread empty(failRepeatedly, File("empty.jpg"), 0, 0, &emptyThrown);
    std::thread tooBig(failRepeatedly, File("big.jpg"), 70000, 1, &tooBigThrown);
    empty.join();
    tooBig.join();
  }

  EXPECT_EQ(emptyThrown, rounds);
  EXPECT_EQ(tooBigThrown, rounds);
  int emptyLines = 0;
  int tooBigLines = 0;
  for (auto const& line : log.Lines()) {
    emptyLines += line.message == emptyLine ? 1 : 0;
    tooBigLines += line.message == tooBigLine ? 1 : 0;
  }
  EXPECT_EQ(emptyLines, rounds);
  EXPECT_EQ(tooBigLines, rounds);
  // The total also rules out extra or duplicated lines beyond the two counted messages.
  EXPECT_EQ(log.Lines().size(), 2u * rounds);
}

}  // namespace
