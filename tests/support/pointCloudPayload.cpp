/*
 * Serialises a point-cloud data payload for tests. A 265-byte header holds metadata, probe values,
 * IMU bytes, version bytes and the point count. Column arrays follow, each contiguous, then the
 * trailing bytes. PointCloudColumns::Sequence produces distinct per-column values to fill it.
 * AppendTo checks the column lengths, grows the buffer by Size() with fillByte, and writes every
 * field at a fixed offset.
 */
#include "support/pointCloudPayload.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace pelno::test {

namespace {

// The wire is little-endian and so is every machine these tests run on.
template <typename T>
void Put(uint8_t* out, size_t offset, T const& value) {
  // memcpy allows unaligned offsets such as 19 and 27, and writes in host byte order.
  std::memcpy(out + offset, &value, sizeof(T));
}

template <typename T>
void PutColumn(uint8_t* out, size_t offset, std::vector<T> const& column) {
  // An empty vector's data() may be null, which memcpy must not be given, even for zero bytes.
  if (!column.empty()) std::memcpy(out + offset, column.data(), column.size() * sizeof(T));
}

}  // namespace

PointCloudColumns PointCloudColumns::Sequence(size_t n, uint32_t seed) {
  PointCloudColumns c;
  for (auto* column : {&c.distanceMm, &c.xMm, &c.yMm, &c.zMm, &c.reflectivity, &c.confidence}) column->resize(n);
  c.ambient.resize(n);
  // Seed 1 gives base 1000, so point 0 has distance 1000.5.
  float const base = static_cast<float>(seed % 1000) * 1000.0f;
  // Indexed stores in blocks of the value's period, so the loop vectorises: the
  // fake sensor streams these as fast as a socket takes them.
  constexpr size_t PERIOD = 500000;
  for (size_t first = 0; first < n; first += PERIOD) {
    // j restarts in each block, so values repeat every PERIOD points. Ambient uses the global
    // index i instead.
    uint32_t const count = static_cast<uint32_t>(std::min(PERIOD, n - first));
    for (uint32_t j = 0; j < count; ++j) {
      size_t const i = first + j;
      // Quarter steps keep every value exact in a float.
      float const v = base + static_cast<float>(j);
      c.distanceMm[i] = v + 0.5f;
      c.xMm[i] = v + 0.25f;
      c.yMm[i] = -v - 0.75f;
      c.zMm[i] = 2.0f * v + 0.125f;
      c.reflectivity[i] = v + 0.375f;
      // The cast wraps at 65536. For seed 2, point 0 gets 63.
      c.ambient[i] = static_cast<uint16_t>(seed * 31u + i * 3u + 1u);
      c.confidence[i] = v + 0.625f;
    }
  }
  return c;
}

std::vector<uint8_t> PointCloudPayload::Build() const {
  std::vector<uint8_t> out;
  AppendTo(out);
  return out;
}

void PointCloudPayload::AppendTo(std::vector<uint8_t>& out) const {
  size_t const n = columns.Size();
  // xMm is left out because it defines n. The check throws before out is touched.
  for (size_t length : {columns.distanceMm.size(), columns.yMm.size(), columns.zMm.size(),
                        columns.reflectivity.size(), columns.ambient.size(), columns.confidence.size()}) {
    if (length != n) throw std::invalid_argument("point cloud columns differ in length");
  }
  bool const extended = pointType == EXTENDED;
  size_t const base = out.size();
  // block is taken after the resize, because growing the vector may move its storage.
  out.resize(base + Size(), fillByte);
  uint8_t* const block = out.data() + base;

  block[3] = 16;  // metadata version
  Put(block, 8, metaData.rawWord8);
  Put(block, 12, metaData.frameNumber);
  block[16] = metaData.rawByte16;
  block[17] = metaData.lineNumber;
  block[18] = metaData.rawByte18;
  Put(block, 19, metaData.frameTimestampUs);
  Put(block, 27, metaData.lineTimestampUs);
  Put(block, 43, metaData.rawQword43);
  Put(block, 63, firstProbe);
  Put(block, 71, secondProbe);
  Put(block, 79, rawProbeWord);
  std::memcpy(block + 141, imu.raw.data(), imu.raw.size());
  block[255] = 1;  // point data version
  Put(block, 256, static_cast<uint32_t>(n));
  block[264] = pointType;

  size_t const columnsStart = HEADER_SIZE;
  PutColumn(block, columnsStart, columns.distanceMm);
  PutColumn(block, columnsStart + 4 * n, columns.xMm);
  PutColumn(block, columnsStart + 8 * n, columns.yMm);
  PutColumn(block, columnsStart + 12 * n, columns.zMm);
  PutColumn(block, columnsStart + 16 * n, columns.reflectivity);
  // Compact columns end at 26n. Extended leaves bytes 20n to 23n and 29n to 69n at fillByte. For n
  // = 100 compact, ambient starts at 265 + 2000.
  PutColumn(block, columnsStart + (extended ? 23 : 20) * n, columns.ambient);
  PutColumn(block, columnsStart + (extended ? 25 : 22) * n, columns.confidence);
  // Trailing bytes follow the full per-point area, including the extended type's unused bytes.
  PutColumn(block, columnsStart + n * BytesPerPoint(), trailing);
}

}  // namespace pelno::test
