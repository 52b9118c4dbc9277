/*
 * Maps a line index of the fake sensor's stream to its payload and back, from frame and line
 * arithmetic; Check should run first, since Line divides by linesPerFrame.
 */
#include "support/pointCloudStream.h"

#include <stdexcept>

namespace pelno::test {

void PointCloudStream::Check() const {
  if (linesPerFrame < 1 || linesPerFrame > 256) throw std::invalid_argument("linesPerFrame must be 1 to 256");
}

PointCloudPayload PointCloudStream::Line(size_t index) const {
  size_t const frame = index / linesPerFrame;
  size_t const line = index % linesPerFrame;
  PointCloudPayload payload;
  payload.pointType = pointType;
  payload.metaData.frameNumber = static_cast<uint32_t>(firstFrameNumber + frame);
  payload.metaData.lineNumber = static_cast<uint8_t>(line);
  payload.metaData.frameTimestampUs = firstFrameTimestampUs + frame * frameIntervalUs;
  payload.metaData.lineTimestampUs = payload.metaData.frameTimestampUs + line * lineIntervalUs;
  // The seed is the index cut to 32 bits, so the receiver can rebuild the columns from the
  // metadata.
  payload.columns = PointCloudColumns::Sequence(pointsPerLine, static_cast<uint32_t>(index));
  return payload;
}

size_t PointCloudStream::IndexOf(pelno::sdk::PointCloudMetaData const& metaData) const {
  // Unsigned arithmetic keeps frame numbers that wrapped around in order.
  uint32_t const frame = metaData.frameNumber - firstFrameNumber;
  return size_t(frame) * linesPerFrame + metaData.lineNumber;
}

}  // namespace pelno::test
