/*
 * Tests pelno::data::Image: its serialized form, the round trip through Deserialize, the errors
 * thrown for empty images and bad buffers, and how pixel buffers are handed out and returned. The
 * serialized form is a 64-byte little-endian header followed by the pixel bytes. Every rejected
 * buffer must throw an Exception of type 14 and leave the image as it was, so error tests compare
 * against a freshly built SampleImage. TakePixelData and ReturnPixelBuffer must move the SDK
 * image's storage to and from its BufferPool without copying, but copy the pixels of any other
 * IImage.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>

#include "dataTypes/image.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"
#include "utilities/bufferPool.h"

using pelno::data::Image;
using pelno::sdk::Exception;
using pelno::sdk::ImageMetaData;

namespace {

// Every field has distinct bytes, so a reversed or misplaced byte in the header shows up; for
// example, frameId 0xA1B2C3D4 is expected as D4 C3 B2 A1.
ImageMetaData SampleMetaData() {
  ImageMetaData m{};
  m.cameraTimestampUs = 0x0102030405060708ull;
  m.hostTimestampUs = 0x1112131415161718ull;
  m.frameId = 0xA1B2C3D4u;
  m.width = 0x00000104u;
  m.height = 0x00000203u;
  m.pixelFormat = pelno::sdk::RGB12;
  return m;
}

Image SampleImage(size_t pixelBytes) {
  Image image;
  image.SetMetaData(SampleMetaData());
  std::vector<uint8_t> pixels(pixelBytes);
  // The pixels count up from 1, so their order is visible after a round trip.
  std::iota(pixels.begin(), pixels.end(), uint8_t{1});
  image.SetPixelData(pixels.data(), pixels.size());
  return image;
}

void ExpectSameContent(pelno::sdk::IImage const& actual, pelno::sdk::IImage const& expected) {
  auto const& a = actual.GetMetaData();
  auto const& e = expected.GetMetaData();
  EXPECT_EQ(a.cameraTimestampUs, e.cameraTimestampUs);
  EXPECT_EQ(a.hostTimestampUs, e.hostTimestampUs);
  EXPECT_EQ(a.frameId, e.frameId);
  EXPECT_EQ(a.width, e.width);
  EXPECT_EQ(a.height, e.height);
  EXPECT_EQ(a.pixelFormat, e.pixelFormat);
  EXPECT_EQ(actual.GetPixelData(), expected.GetPixelData());
}

std::string ExceptionText(std::string const& extra) {
  return "Exception: Unspecified error. Extra information: " + extra;
}

}  // namespace

TEST(Image, SerializedFormIsHeaderThenPixelsLittleEndian) {
  Image const image = SampleImage(10);
  std::vector<uint8_t> const bytes = image.Serialize();

  // 1 + 8 + 8 + 4 + 4 + 4 + 1 = 30 header bytes carry data, and the other 34 of the 64 are
  // reserved and must be zero.
  ASSERT_EQ(bytes.size(), 64u + 10u);
  std::vector<uint8_t> const header(bytes.begin(), bytes.begin() + 30);
  std::vector<uint8_t> const expectedHeader{1,                                               // version
                                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // camera timestamp
                                            0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,  // host timestamp
                                            0xD4, 0xC3, 0xB2, 0xA1,                          // frame id
                                            0x04, 0x01, 0x00, 0x00,                          // width
                                            0x03, 0x02, 0x00, 0x00,                          // height
                                            5};                                              // pixel format
  EXPECT_EQ(header, expectedHeader);
  EXPECT_TRUE(std::all_of(bytes.begin() + 30, bytes.begin() + 64, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 64, bytes.end()), image.GetPixelData());

  auto copy = pelno::sdk::CreateImage();
  copy->Deserialize(bytes);
  ExpectSameContent(*copy, image);
  EXPECT_EQ(copy->GetWidth(), 0x104u);
  EXPECT_EQ(copy->GetHeight(), 0x203u);
  EXPECT_EQ(copy->GetPixelFormat(), pelno::sdk::RGB12);
}

// A new image has no pixels, and Serialize refuses it with type 14.
TEST(Image, NewImageIsEmptyAndCannotBeSerialized) {
  auto const image = pelno::sdk::CreateImage();
  EXPECT_EQ(image->GetWidth(), 0u);
  EXPECT_EQ(static_cast<int>(image->GetPixelFormat()), 0);
  EXPECT_TRUE(image->GetPixelData().empty());
  try {
    image->Serialize();
    FAIL() << "expected an exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.GetType(), 14);
    EXPECT_EQ(std::string(e.what()), ExceptionText("Image::ThrowIfEmpty: Image contains no data"));
  }
}

// A header with no pixels is still accepted, and the reserved bytes 30 to 63, set here to 0xEE,
// are not checked. The image's five earlier pixel bytes are replaced by none.
TEST(Image, HeaderOnlyBufferGivesMetaDataWithoutPixelsAndIgnoresReservedBytes) {
  std::vector<uint8_t> bytes = SampleImage(1).Serialize();
  bytes.resize(64);
  std::fill(bytes.begin() + 30, bytes.end(), 0xEE);
  Image image = SampleImage(5);
  image.Deserialize(bytes.data(), bytes.size());
  EXPECT_EQ(image.GetMetaData().frameId, 0xA1B2C3D4u);
  EXPECT_TRUE(image.GetPixelData().empty());
}

TEST(Image, UnnamedPixelFormatByteSurvivesTheRoundTrip) {
  Image image = SampleImage(3);
  auto metaData = image.GetMetaData();
  // 7 has no named format, but the byte is carried through the round trip unchanged.
  metaData.pixelFormat = static_cast<pelno::sdk::PixelFormat>(7);
  image.SetMetaData(metaData);
  Image copy;
  copy.Deserialize(image.Serialize());
  EXPECT_EQ(static_cast<int>(copy.GetPixelFormat()), 7);
}

TEST(Image, DeserializeFromItsOwnPixelBytes) {
  // The pixels of this image are themselves a serialized image.
  std::vector<uint8_t> const inner = SampleImage(4).Serialize();
  Image image;
  image.SetPixelData(inner.data(), inner.size());
  // The source is the image's own pixel vector, so Deserialize must finish reading it before
  // replacing the pixels; the result must equal the inner image.
  image.Deserialize(image.GetPixelData());
  ExpectSameContent(image, SampleImage(4));
}

struct BadBuffer {
  char const* name;
  std::vector<uint8_t> bytes;
  bool nullData;
  std::string extra;
};

void PrintTo(BadBuffer const& c, std::ostream* os) { *os << c.name; }

class ImageDeserializeError : public ::testing::TestWithParam<BadBuffer> {};

TEST_P(ImageDeserializeError, ThrowsCode14AndLeavesTheImageUnchanged) {
  auto const& c = GetParam();
  Image image = SampleImage(6);
  try {
    image.Deserialize(c.nullData ? nullptr : c.bytes.data(), c.bytes.size());
    FAIL() << "expected an exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.GetType(), 14);
    EXPECT_EQ(std::string(e.what()), ExceptionText(c.extra));
  }
  ExpectSameContent(image, SampleImage(6));
}

// A valid serialized image with only its version byte changed.
std::vector<uint8_t> WithVersion(uint8_t version) {
  std::vector<uint8_t> bytes = SampleImage(2).Serialize();
  bytes[0] = version;
  return bytes;
}

// The null check comes before the size check, since that case has 80 bytes. 63 is one byte short
// of the header. The version is reported in lower-case hex, so 0x2A reads "0x2a".
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageDeserializeError,
    ::testing::Values(BadBuffer{"NullPointer", std::vector<uint8_t>(80, 1), true,
                                "Image::Deserialize: data pointer is null"},
                      BadBuffer{"OneByteShort", std::vector<uint8_t>(63, 1), false,
                                "Image::Deserialize: buffer too small. Expected at least 64 bytes, got 63"},
                      BadBuffer{"VersionTwo", WithVersion(2), false,
                                "Image::Deserialize: unsupported format version. Expected 0x1, got 0x2"},
                      BadBuffer{"VersionInLowerCaseHex", WithVersion(0x2A), false,
                                "Image::Deserialize: unsupported format version. Expected 0x1, got 0x2a"},
                      BadBuffer{"VersionZero", WithVersion(0), false,
                                "Image::Deserialize: unsupported format version. Expected 0x1, got 0x0"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Image, EmptyVectorReportsNullStorageOrZeroSize) {
  Image image = SampleImage(2);
  std::vector<uint8_t> const noStorage;
  // A default-constructed vector has a null data pointer, which this case relies on to reach the
  // null-pointer error.
  ASSERT_EQ(noStorage.data(), nullptr);
  EXPECT_THROW(
      {
        try {
          image.Deserialize(noStorage);
        } catch (Exception const& e) {
          EXPECT_EQ(std::string(e.what()), ExceptionText("Image::Deserialize: data pointer is null"));
          // The rethrow lets EXPECT_THROW see the exception after its text has been checked.
          throw;
        }
      },
      Exception);

  // Reserved but empty, the vector has storage and size 0, so the size error is reported instead.
  std::vector<uint8_t> withStorage;
  withStorage.reserve(16);
  EXPECT_THROW(
      {
        try {
          image.Deserialize(withStorage);
        } catch (Exception const& e) {
          EXPECT_EQ(std::string(e.what()),
                    ExceptionText("Image::Deserialize: buffer too small. Expected at least 64 bytes, got 0"));
          throw;
        }
      },
      Exception);
  ExpectSameContent(image, SampleImage(2));
}

TEST(Image, SetPixelDataRejectsNullWithASize) {
  Image image = SampleImage(2);
  EXPECT_THROW(image.SetPixelData(nullptr, 4), Exception);
  // A null pointer with size 0 is accepted and clears the pixels.
  image.SetPixelData(nullptr, 0);
  EXPECT_TRUE(image.GetPixelData().empty());
}

namespace {

// An image type of a client's own, beside the SDK's.
class ClientImage : public pelno::sdk::IImage {
 public:
  explicit ClientImage(std::vector<uint8_t> pixels) : pixels(std::move(pixels)) {}
  uint32_t GetWidth() const override { return 0; }
  uint32_t GetHeight() const override { return 0; }
  pelno::sdk::PixelFormat GetPixelFormat() const override { return pelno::sdk::BayerRG8; }
  std::vector<uint8_t> const& GetPixelData() const override { return pixels; }
  ImageMetaData const& GetMetaData() const override { return metaData; }
  std::vector<uint8_t> Serialize() const override { return {}; }
  void Deserialize(std::vector<uint8_t> const&) override {}
  void Deserialize(uint8_t const*, size_t) override {}
  void SaveAsJpeg(std::wstring const&, int, bool) const override {}

 private:
  std::vector<uint8_t> pixels;
  ImageMetaData metaData{};
};

}  // namespace

// The pixel vector keeps its storage through TakePixelData, so the data pointer is unchanged and
// the metadata stays on the image. ReturnPixelBuffer gives that storage to the pool rather than to
// the image, so TakeSized(64) gets it back and then leaves the pool empty. Destroying an image
// tied to the pool also returns its buffer, at its own size of 32.
TEST(Image, PixelsAreTakenWithoutACopyAndTheirBufferGoesBackToThePoolTheImageCameFrom) {
  auto const pool = std::make_shared<pelno::utilities::BufferPool>(2);
  Image image = SampleImage(64);
  image.ReturnBufferTo(pool);
  uint8_t const* const storage = image.GetPixelData().data();

  std::vector<uint8_t> taken = pelno::sdk::TakePixelData(image);
  EXPECT_EQ(taken.data(), storage);
  EXPECT_EQ(taken, SampleImage(64).GetPixelData());
  EXPECT_TRUE(image.GetPixelData().empty());
  EXPECT_EQ(image.GetMetaData().frameId, SampleMetaData().frameId);

  // Handed back once published: the next frame of the pool's camera is written into it.
  pelno::sdk::ReturnPixelBuffer(image, std::move(taken));
  EXPECT_TRUE(image.GetPixelData().empty());
  std::vector<uint8_t> const reused = pool->TakeSized(64);
  EXPECT_EQ(reused.data(), storage);
  EXPECT_TRUE(pool->Empty());

  // Released, an image gives its own pixel buffer back.
  {
    Image released = SampleImage(32);
    released.ReturnBufferTo(pool);
  }
  EXPECT_EQ(pool->TakeAsGiven().size(), 32u);
}

// Without a pool link the pixels are copied, and ReturnPixelBuffer drops the returned vector,
// leaving the client image's pixels as they were.
TEST(Image, PixelsOfAnImageOfAnotherKindAreCopiedAndItsBufferIsFreed) {
  ClientImage image({1, 2, 3});
  std::vector<uint8_t> taken = pelno::sdk::TakePixelData(image);
  EXPECT_EQ(taken, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_NE(taken.data(), image.GetPixelData().data());
  pelno::sdk::ReturnPixelBuffer(image, std::move(taken));
  EXPECT_EQ(image.GetPixelData(), (std::vector<uint8_t>{1, 2, 3}));
}
