#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelno/sdk/pointCloud.h"

namespace pelno::test {

// The seven decoded columns of a point cloud; all must have the same length.
struct PointCloudColumns {
  std::vector<float> distanceMm;
  std::vector<float> xMm;
  std::vector<float> yMm;
  std::vector<float> zMm;
  std::vector<float> reflectivity;
  std::vector<uint16_t> ambient;
  std::vector<float> confidence;

  size_t Size() const { return xMm.size(); }
  // n points whose values differ per column and per point (seed shifts them all),
  // so a column read from the wrong offset never matches by accident.
  static PointCloudColumns Sequence(size_t n, uint32_t seed = 0);
};

// Describes one serialized point cloud (a data message payload) and builds it.
//
//   PointCloudPayload payload;
//   payload.pointType = 0x6F;
//   payload.metaData.frameNumber = 7;
//   payload.columns = PointCloudColumns::Sequence(100);
//   std::vector<uint8_t> bytes = payload.Build();
//
// Version bytes are always valid; tests that need a broken payload edit the
// built bytes. Bytes that no field covers hold fillByte.
struct PointCloudPayload {
  static constexpr size_t HEADER_SIZE = 265;
  static constexpr uint8_t COMPACT = 0x60;   // 26 bytes a point
  static constexpr uint8_t EXTENDED = 0x6F;  // 69 bytes a point

  uint8_t pointType = COMPACT;
  pelno::sdk::PointCloudMetaData metaData{};
  pelno::sdk::ImuData imu{};
  uint32_t rawProbeWord = 0;
  float firstProbe = 0.0f;   // payload offset 63
  float secondProbe = 0.0f;  // payload offset 71
  PointCloudColumns columns;
  std::vector<uint8_t> trailing;  // appended after the columns
  uint8_t fillByte = 0;

  // Bytes one point takes for pointType.
  size_t BytesPerPoint() const { return pointType == EXTENDED ? 69 : 26; }
  // Exact size of Build()'s result.
  size_t Size() const { return HEADER_SIZE + columns.Size() * BytesPerPoint() + trailing.size(); }

  // Throws std::invalid_argument when the columns differ in length.
  std::vector<uint8_t> Build() const;
  // The same bytes appended to out, so a caller can reuse one buffer.
  void AppendTo(std::vector<uint8_t>& out) const;
};

}  // namespace pelno::test
