#pragma once

#include <string>

#include <ArenaApi.h>

#include "pelno/sdk/image.h"

namespace pelno::camera {

// Reads and writes the GenICam features of one camera. The device is the camera
// driver's; null means not connected.
class CameraConfig_Arena {
 public:
  explicit CameraConfig_Arena(Arena::IDevice* device);

  // Executes "TimestampLatch": a camera controlled by another application refuses it.
  bool HasWriteAccess();
  double GetExposureTimeUs() const;
  void CheckConfiguration();
  void InitialConfiguration();
  void ResetConfiguration();
  // Throws code 5, naming what the camera offers, for an output it cannot be set up for.
  void OptimizeBandwidth(pelno::sdk::PixelFormat outputFormat);
  // Manual exposure whose middle falls delayCentreUs after the trigger edge.
  void SetFixedExposureTime(unsigned int exposureUs, double delayCentreUs);
  void SetAutoExposureTime();

  // T is double, bool or GenICam::gcstring. A read failure throws code 27; a write
  // failure is logged and otherwise ignored.
  template <typename T>
  T GetNodeValue(std::string const& name) const;
  template <typename T>
  void SetNodeValue(std::string const& name, T const& value, bool streamNodeMap);

 private:
  Arena::IDevice* RequireDevice(char const* operation) const;

  Arena::IDevice* device;
};

}  // namespace pelno::camera
