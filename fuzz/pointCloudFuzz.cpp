// libFuzzer target: arbitrary bytes into the point-cloud deserializer. Anything
// accepted must decode every column within bounds and hand its bytes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "pelno/sdk/pointCloud.h"

namespace {

template <typename T>
void Require(std::vector<T> const& column, size_t n) {
  if (column.size() != n) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  auto cloud = pelno::sdk::CreatePointCloud();
  try {
    cloud->Deserialize(data, size);
  } catch (std::runtime_error const&) {
    if (!cloud->Serialize().empty()) std::abort();
    return 0;
  }
  size_t const n = cloud->GetNrPoints();
  Require(cloud->GetXMm(), n);
  Require(cloud->GetYMm(), n);
  Require(cloud->GetZMm(), n);
  Require(cloud->GetDistanceMm(), n);
  Require(cloud->GetReflectivity(), n);
  Require(cloud->GetAmbient(), n);
  Require(cloud->GetConfidence(), n);
  cloud->GetImuData();
  cloud->GetOnboardProbes();
  std::vector<uint8_t>& held = cloud->Serialize();
  if (held.size() != size || std::memcmp(held.data(), data, size) != 0) std::abort();

  // Feeding the held bytes back in must give the same cloud.
  cloud->Deserialize(held);
  if (cloud->GetNrPoints() != n) std::abort();
  Require(cloud->GetConfidence(), n);
  return 0;
}
