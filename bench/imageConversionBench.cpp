// The camera platform's image factory (Convert, and ConvertInto a buffer of the
// caller's) and the Bayer converter on a 1920 x 1080 frame, one thread, beside
// OpenCV doing the same work: cvtColor's bilinear demosaic (after a plain unpack
// for the packed layouts, and with convertTo where the bits change), convertTo,
// bitwise_and or copyTo for the rest.
#include <benchmark/benchmark.h>

#include <ArenaApi.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "benchSupport.h"
#include "camera/bayerConverter.h"

namespace {

using pelno::bench::Bytes;
using pelno::camera::BayerConverter;

constexpr size_t WIDTH = 1920;
constexpr size_t HEIGHT = 1080;
constexpr size_t PIXELS = WIDTH * HEIGHT;

// A pixel layout as the factory and OpenCV see it. pfnc is handed to ImageFactory::Create, Convert
// and ConvertInto, and bayer chooses a demosaic on the OpenCV side.
struct Layout {
  uint64_t pfnc;
  char const* name;
  int channels;
  unsigned wireBits;  // bits a sample takes in the bytes
  bool bayer;
};

Layout const MONO8{0x01080001, "Mono8", 1, 8, false};
Layout const BAYER_RG8{0x01080009, "BayerRG8", 1, 8, true};
Layout const BAYER_RG12{0x01100011, "BayerRG12", 1, 16, true};
Layout const BAYER_RG12_PACKED{0x010C002B, "BayerRG12Packed", 1, 12, true};
Layout const BAYER_RG12P{0x010C0059, "BayerRG12p", 1, 12, true};
Layout const RGB8{0x02180014, "RGB8", 3, 8, false};
Layout const RGB12{0x0230001A, "RGB12", 3, 16, false};

// Rounds up to whole bytes. Mono8 gives 2,073,600 bytes, a 12-bit packed frame gives 2,073,600 ×
// 12 / 8 = 3,110,400, and RGB12 gives 2,073,600 × 3 × 2 = 12,441,600.
size_t ImageBytes(Layout const& layout) { return (PIXELS * layout.channels * layout.wireBits + 7) / 8; }

// Holds for BayerRG12Packed and BayerRG12p, the two layouts that fit two samples in three bytes.
bool Packed(Layout const& layout) { return layout.wireBits == 12; }

// A frame as a camera sends it: random samples, 12-bit ones in their 16-bit words or packed.
Bytes Frame(Layout const& layout) {
  Bytes bytes(ImageBytes(layout));
  uint32_t state = 0x9E3779B9u;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A 32-bit xorshift step, so every frame of a layout has the same contents from run to run.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bool const highByteOfAWord = layout.wireBits == 16 && i % 2 == 1;
    // For 16-bit words only the low nibble of each odd byte is kept, so each word read low byte
    // first holds at most 0x0FFF.
    bytes[i] = static_cast<uint8_t>(highByteOfAWord ? (state >> 8) & 0x0F : state >> 8);
  }
  return bytes;
}

// What a user without a packed-aware library writes first: two samples from three bytes.
void PlainUnpack(Layout const& layout, uint8_t const* bytes, uint16_t* samples) {
  // The two packed layouts differ only in where the first sample's bits lie. The second sample is
  // put together the same way in both.
  bool const gigEVision = layout.pfnc == BAYER_RG12_PACKED.pfnc;
  for (size_t i = 0; i < PIXELS / 2; ++i) {
    unsigned const b0 = bytes[3 * i];
    unsigned const b1 = bytes[3 * i + 1];
    unsigned const b2 = bytes[3 * i + 2];
    // For bytes 0xAB 0xCD 0xEF, the BayerRG12Packed layout gives 0xABD and the other gives 0xDAB.
    // The second sample is 0xEFC in both.
    samples[2 * i] = static_cast<uint16_t>(gigEVision ? (b0 << 4) | (b1 & 0xF) : b0 | ((b1 & 0xF) << 8));
    samples[2 * i + 1] = static_cast<uint16_t>((b2 << 4) | (b1 >> 4));
  }
}

// Returns the images made by ImageFactory::Create and Convert to the factory when a FactoryImage
// goes out of scope.
struct Destroyer {
  void operator()(Arena::IImage* image) const { Arena::ImageFactory::Destroy(image); }
};
using FactoryImage = std::unique_ptr<Arena::IImage, Destroyer>;

// Items are frames, and bytes are those of the output frame, so results can be compared with the
// memcpy baseline of the same size.
void SetFrameCounters(benchmark::State& state, size_t outputBytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputBytes));
}

// Arena::ImageFactory::Convert of a frame the factory holds already, as the camera
// driver calls it, and the release of the result.
void ImageFactoryConvert(benchmark::State& state, Layout const& from, Layout const& to) {
  Bytes const frame = Frame(from);
  // The source image is made once, outside the timed loop, so only the conversion is measured.
  FactoryImage const source(Arena::ImageFactory::Create(frame.data(), frame.size(), WIDTH, HEIGHT, from.pfnc));
  for (auto _ : state) {
    // A new image is allocated on each iteration and destroyed when it goes out of scope, so both
    // allocation and release are timed.
    FactoryImage const converted(Arena::ImageFactory::Convert(source.get(), to.pfnc, Arena::DirectionalInterpolation));
    benchmark::DoNotOptimize(converted->GetData());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, ImageBytes(to));
}

// Arena::ImageFactory::ConvertInto the same frame into a buffer that is already there.
void ImageFactoryConvertInto(benchmark::State& state, Layout const& from, Layout const& to) {
  Bytes const frame = Frame(from);
  FactoryImage const source(Arena::ImageFactory::Create(frame.data(), frame.size(), WIDTH, HEIGHT, from.pfnc));
  // Sized by ImageBytes(to) and reused on every iteration, so no allocation happens inside the
  // timed loop.
  Bytes converted(ImageBytes(to), 0);
  for (auto _ : state) {
    Arena::ImageFactory::ConvertInto(source.get(), to.pfnc, Arena::DirectionalInterpolation, converted.data(),
                                     converted.size());
    benchmark::DoNotOptimize(converted.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, ImageBytes(to));
}

using ConverterCall = std::function<void(uint8_t const* src, uint8_t* dst)>;

void BayerConverterCall(benchmark::State& state, Layout const& from, Layout const& to, ConverterCall const& convert) {
  Bytes const frame = Frame(from);
  Bytes rgb(ImageBytes(to), 0);
  for (auto _ : state) {
    convert(frame.data(), rgb.data());
    benchmark::DoNotOptimize(rgb.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, ImageBytes(to));
}

int MatType(Layout const& layout) {
  // Layouts over 8 bits, the packed ones included once they are unpacked, go into 16-bit matrices:
  // BayerRG12p gives CV_16UC1, and RGB12 gives CV_16UC3.
  int const depth = layout.wireBits == 8 ? CV_8U : CV_16U;
  return CV_MAKETYPE(depth, layout.channels);
}

// OpenCV from `from` to `to` on one thread, into images it has allocated already.
class OpenCvConversion {
 public:
  // The parameter from shadows the member in the initializer list, and frame is declared after
  // from, so frame is built from a valid layout.
  OpenCvConversion(Layout const& from, Layout const& to) : from(from), to(to), frame(Frame(from)) {
    if (Packed(from)) {
      unpacked.create(HEIGHT, WIDTH, CV_16UC1);
      // source shares unpacked's pixels, so each unpack in Run is seen through source without
      // copying.
      source = unpacked;
    } else {
      // Wraps the frame's own bytes without copying them, so frame must outlive source.
      source = cv::Mat(HEIGHT, WIDTH, MatType(from), frame.data());
    }
    target.create(HEIGHT, WIDTH, MatType(to));
  }

  void Run() {
    // Unpacking happens only when a demosaic or gray expansion follows. For a packed-to-packed
    // copy, the raw bytes are copied instead.
    if (Packed(from) && to.channels == 3) PlainUnpack(from, frame.data(), unpacked.ptr<uint16_t>());
    bool const sameBits = (from.wireBits == 8) == (to.wireBits == 8);
    // From 8 to 16 bits each value is scaled up by 16, so 255 becomes 4080, which still fits in 12
    // bits. From 16 to 8 bits it is divided by 16, so 4095 becomes 255.9, which saturates to 255.
    double const scale = from.wireBits == 8 ? 16.0 : 1.0 / 16.0;
    if (from.bayer && to.channels == 3) {
      // between is allocated by the first call and reused afterwards. A packed source going to
      // RGB12 counts as the same bits and goes straight into target.
      cv::cvtColor(source, sameBits ? target : between, cv::COLOR_BayerRGGB2RGB);
      if (!sameBits) between.convertTo(target, target.type(), scale);
    } else if (from.channels == 1 && to.channels == 3) {
      cv::cvtColor(source, sameBits ? target : between, cv::COLOR_GRAY2RGB);
      if (!sameBits) between.convertTo(target, target.type(), scale);
    } else if (!sameBits) {
      source.convertTo(target, target.type(), scale);
    } else if (from.wireBits == 16) {
      // For 16-bit layouts copied into themselves, the mask keeps each sample within 12 bits.
      cv::bitwise_and(source, cv::Scalar::all(0xFFF), target);
    } else if (Packed(from)) {
      cv::Mat(1, static_cast<int>(frame.size()), CV_8UC1, frame.data()).copyTo(packedCopy);
    } else {
      source.copyTo(target);
    }
  }

  cv::Mat const& Target() const { return target; }

 private:
  Layout from;
  Layout to;
  Bytes frame;
  cv::Mat unpacked;
  cv::Mat source;
  cv::Mat between;
  cv::Mat target;
  cv::Mat packedCopy;
};

// Where OpenCV's demosaic and the factory's differ inside the border; empty when nowhere.
std::string InteriorDifference(OpenCvConversion& openCv, Layout const& from, Layout const& to) {
  Bytes const frame = Frame(from);
  FactoryImage const source(Arena::ImageFactory::Create(frame.data(), frame.size(), WIDTH, HEIGHT, from.pfnc));
  FactoryImage const converted(Arena::ImageFactory::Convert(source.get(), to.pfnc));
  openCv.Run();
  // The const_cast is there only because cv::Mat takes a non-const pointer. This matrix is only
  // read.
  cv::Mat const ours(HEIGHT, WIDTH, MatType(to), const_cast<uint8_t*>(converted->GetData()));
  // Leaves out a one-pixel border, so the compared area is 1918 × 1078.
  cv::Rect const interior(1, 1, WIDTH - 2, HEIGHT - 2);
  cv::Mat differs;
  // reshape(1) compares individual samples, so one pixel can count up to three times.
  cv::compare(ours(interior).reshape(1), openCv.Target()(interior).reshape(1), differs, cv::CMP_NE);
  int const count = cv::countNonZero(differs);
  return count == 0 ? "" : std::to_string(count) + " interior samples differ from the image factory's";
}

void OpenCv(benchmark::State& state, Layout const& from, Layout const& to) {
  // Keeps OpenCV on one thread, as the factory runs.
  cv::setNumThreads(1);
  OpenCvConversion conversion(from, to);
  // Same bits, same interior: the factory's border is its own.
  if (from.bayer && to.channels == 3 && (from.wireBits == 8) == (to.wireBits == 8)) {
    std::string const difference = InteriorDifference(conversion, from, to);
    if (!difference.empty()) {
      state.SkipWithError(difference.c_str());
      return;
    }
  }
  for (auto _ : state) {
    conversion.Run();
    benchmark::DoNotOptimize(conversion.Target().data);
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state, ImageBytes(to));
}

// Registers, for example, "BayerRG8ToRGB8/ImageFactory", "/ConvertInto" and "/OpenCV", and a
// memcpy baseline for the size of the output frame.
void RegisterPath(Layout const& from, Layout const& to) {
  std::string const group = std::string(from.name) + "To" + to.name;
  benchmark::RegisterBenchmark((group + "/ImageFactory").c_str(), ImageFactoryConvert, from, to);
  benchmark::RegisterBenchmark((group + "/ConvertInto").c_str(), ImageFactoryConvertInto, from, to);
  benchmark::RegisterBenchmark((group + "/OpenCV").c_str(), OpenCv, from, to);
  pelno::bench::RegisterMemcpy(group, ImageBytes(to));
}

void RegisterConverter(Layout const& from, Layout const& to, ConverterCall const& convert) {
  std::string const group = std::string(from.name) + "To" + to.name;
  benchmark::RegisterBenchmark((group + "/BayerConverter").c_str(), BayerConverterCall, from, to, convert);
}

bool RegisterAll() {
  // Seven sources and two targets make 14 conversion groups. The loop below adds five copies of a
  // layout into itself.
  for (Layout const& from : {BAYER_RG8, BAYER_RG12, BAYER_RG12_PACKED, BAYER_RG12P, MONO8, RGB8, RGB12}) {
    for (Layout const& to : {RGB8, RGB12}) RegisterPath(from, to);
  }
  for (Layout const& same : {MONO8, BAYER_RG8, BAYER_RG12, BAYER_RG12_PACKED, BAYER_RG12P}) RegisterPath(same, same);

  // The last argument is false for the 16-bit BayerRG12 frame and true for both packed layouts.
  RegisterConverter(BAYER_RG8, RGB8, [](uint8_t const* src, uint8_t* dst) {
    BayerConverter::ConvertBayerRG8ToRGB8(src, dst, WIDTH, HEIGHT);
  });
  RegisterConverter(BAYER_RG12, RGB8, [](uint8_t const* src, uint8_t* dst) {
    BayerConverter::ConvertBayerRG12ToRGB8(src, dst, WIDTH, HEIGHT, false);
  });
  RegisterConverter(BAYER_RG12_PACKED, RGB8, [](uint8_t const* src, uint8_t* dst) {
    BayerConverter::ConvertBayerRG12ToRGB8(src, dst, WIDTH, HEIGHT, true);
  });
  RegisterConverter(BAYER_RG12, RGB12, [](uint8_t const* src, uint8_t* dst) {
    BayerConverter::ConvertBayerRG12ToRGB12(src, dst, WIDTH, HEIGHT, false);
  });
  RegisterConverter(BAYER_RG12P, RGB12, [](uint8_t const* src, uint8_t* dst) {
    BayerConverter::ConvertBayerRG12ToRGB12(src, dst, WIDTH, HEIGHT, true);
  });
  return true;
}

// Registration runs during static initialization, so the benchmarks exist before main runs them.
[[maybe_unused]] bool const registered = RegisterAll();

}  // namespace
