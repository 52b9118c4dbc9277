#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "support/fakeSensorStamps.h"
#include "support/pointCloudPayload.h"

namespace pelno::test {

// What the fake sensor streams: scan lines (data messages 0x1000), numbered
// from 0. Line i belongs to frame firstFrameNumber + i / linesPerFrame and has
// line number i % linesPerFrame within it; its columns are
// PointCloudColumns::Sequence(pointsPerLine, i), so a receiver can rebuild what
// it should have got from the metadata alone (see Line).
struct PointCloudStream {
  static constexpr size_t ENDLESS = std::numeric_limits<size_t>::max();
  static constexpr uint32_t POINT_CLOUD = 0x1000;

  uint8_t pointType = PointCloudPayload::COMPACT;
  size_t pointsPerLine = 32;
  size_t linesPerFrame = 64;  // 1 to 256: the line number is one byte
  size_t lines = ENDLESS;
  uint32_t firstFrameNumber = 1;
  uint64_t firstFrameTimestampUs = FAKE_FIRST_FRAME_US;
  uint64_t frameIntervalUs = FAKE_FRAME_INTERVAL_US;
  // A line's timestamp is its frame's plus its line number times this.
  uint64_t lineIntervalUs = FAKE_LINE_INTERVAL_US;
  // At most this many lines a second, one line per write; 0 writes them in
  // batches as fast as the socket takes them.
  double linesPerSecond = 0;
  // With linesPerSecond: lines that a late wake-up held back go out at once (up
  // to a tenth of a second's worth), so the rate holds on average as a real
  // sensor's does; otherwise a delay lowers the rate.
  bool keepRate = false;
  // With AnswerLikeASensor: lines flow only between a start and a stop command.
  bool onlyWhileRunning = false;

  // Throws std::invalid_argument for linesPerFrame outside 1 to 256.
  void Check() const;
  // The payload of line `index`.
  PointCloudPayload Line(size_t index) const;
  // The index of the line with this metadata.
  size_t IndexOf(pelno::sdk::PointCloudMetaData const& metaData) const;
};

}  // namespace pelno::test
