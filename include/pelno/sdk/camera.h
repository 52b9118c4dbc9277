#pragma once

#include <cstdint>
#include <string>

#include "pelno/sdk/export.h"

namespace pelno::sdk {

// What clients pass to ICamera::Start and ICamera::Stop.
inline constexpr unsigned long DEFAULT_CAMERA_TIMEOUT_MS = 5000;

// A camera delivering images to the callbacks it was given at creation.
class PELNO_SDK_API ICamera {
 public:
  virtual ~ICamera();

  virtual void Start(unsigned long const& timeoutMs) = 0;
  virtual void Stop(unsigned long const& timeoutMs) = 0;
  // Writes the SDK's default camera settings.
  virtual void ResetConfiguration() = 0;
  // 0 selects automatic exposure.
  virtual void SetExposureTimeUs(unsigned int exposureUs) = 0;
  virtual uint32_t GetExposureTimeUs() const = 0;
  // The camera's serial number; empty before it is connected.
  virtual std::string GetCameraId() const = 0;
  virtual std::wstring GetCameraIdW() const = 0;
  virtual bool IsStreaming() const = 0;
  // False when another application controls the camera.
  virtual bool HasWriteAccess() = 0;
};

}  // namespace pelno::sdk
