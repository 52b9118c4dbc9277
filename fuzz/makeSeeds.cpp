// Writes a small seed corpus: well-formed frames in <dir>/frame, control bytes +
// frame streams in <dir>/parser, point-cloud payloads in <dir>/pointCloud and
// serialized images in <dir>/image.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "dataTypes/image.h"
#include "pelno/sdk/logging.h"
#include "support/pointCloudPayload.h"

using pelno::communication::QuorvantaMessage;
using Bytes = std::vector<uint8_t>;

namespace {

// SetMessage wraps the payload in its header and footer; the frame's bytes are then copied out so
// they outlive the message.
Bytes Frame(uint32_t id, uint32_t counter, size_t payloadLength) {
  QuorvantaMessage::Header header;
  header.messageId = id;
  header.counter = counter;
  Bytes payload(payloadLength);
  // Byte i is i*31 + id truncated to 8 bits; with id 4096 (low byte 0), byte 2 is 62.
  for (size_t i = 0; i < payloadLength; ++i) payload[i] = static_cast<uint8_t>(i * 31 + id);
  QuorvantaMessage message;
  message.SetMessage(header, payload.data(), payload.size());
  return Bytes(message.GetPData(), message.GetPData() + message.GetByteLength());
}

Bytes Join(std::vector<Bytes> const& parts) {
  Bytes all;
  for (auto const& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void Write(std::filesystem::path const& file, Bytes const& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so both a failed open and a short write throw. main does not catch
  // this, so the program ends.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
  // Takes exactly one argument; otherwise it prints usage and exits with 2.
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <corpus directory>\n";
    return 2;
  }
  pelno::sdk::SetLogSeverity(pelno::sdk::ERROR);
  std::filesystem::path const root(argv[1]);
  std::filesystem::create_directories(root / "frame");
  std::filesystem::create_directories(root / "parser");

  Bytes const start = Frame(0x4000, 0, 1);
  Bytes const empty = Frame(0x3000, 7, 0);
  Bytes const data = Frame(4096, 123456, 200);
  // Each of these is a well-formed frame with one byte incremented, so its length stays that of a
  // 12-byte payload.
  Bytes badHeader = Frame(0x1001, 5, 12);
  ++badHeader[22];
  Bytes badFooter = Frame(0x1002, 6, 12);
  ++badFooter[badFooter.size() - 9];

  // The last frame carries the largest counter value.
  std::vector<Bytes> const frames = {start, empty, data, Frame(0x2001, 0xFFFFFFFFu, 40)};
  for (size_t i = 0; i < frames.size(); ++i) Write(root / "frame" / ("seed" + std::to_string(i)), frames[i]);

  // Control bytes: capacity, mirror, start slot, chunk seed (4), largest chunk.
  Bytes const roomy = {200, 1, 45, 0x12, 0x34, 0x56, 0x78, 30};
  // Through parserFuzz's formulas, tight gives capacity 2+5*60 = 302, mirror 301, start 13*7 % 302
  // = 91 and chunks of up to 7 bytes. roomy gives capacity 1002, mirror 1001+501 = 1502, start 315
  // and chunks of up to 31.
  Bytes const tight = {60, 0, 13, 0x9A, 0xBC, 0xDE, 0xF0, 6};
  // The last stream holds a 400-byte-payload frame, longer than the 301 bytes tight's ring can
  // keep, so that seed drives the parser through a full ring.
  std::vector<Bytes> const streams = {
      Join({roomy, start, empty}),
      Join({roomy, {0x00, 0x02, 0x02, 0xFF, 0x03}, data, start}),
      Join({roomy, badHeader, start, badFooter, empty}),
      Join({tight, data, start, start, empty, {0x02}, start}),
      Join({tight, Frame(0x1000, 1, 300 - 32), Frame(0x1000, 2, 400), empty}),
  };
  for (size_t i = 0; i < streams.size(); ++i) Write(root / "parser" / ("seed" + std::to_string(i)), streams[i]);

  std::filesystem::create_directories(root / "pointCloud");
  // The same cloud is written twice, the second time with the extended point type and three
  // trailing bytes.
  pelno::test::PointCloudPayload cloud;
  cloud.columns = pelno::test::PointCloudColumns::Sequence(3);
  Write(root / "pointCloud" / "compact", cloud.Build());
  cloud.pointType = pelno::test::PointCloudPayload::EXTENDED;
  cloud.trailing = {1, 2, 3};
  Write(root / "pointCloud" / "extended", cloud.Build());

  std::filesystem::create_directories(root / "image");
  pelno::data::Image image;
  pelno::sdk::ImageMetaData meta{};
  meta.width = 4;
  meta.height = 2;
  meta.pixelFormat = pelno::sdk::PixelFormat::BayerRG8;
  image.SetMetaData(meta);
  // 4 by 2 pixels at one byte each for BayerRG8 makes 8 bytes.
  Bytes const pixels(8, 0x5A);
  image.SetPixelData(pixels.data(), pixels.size());
  // With the 64-byte header, the seed is 72 bytes.
  Write(root / "image" / "bayer8", image.Serialize());
  return 0;
}
