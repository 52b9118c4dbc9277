#pragma once

#include <memory>
#include <vector>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/export.h"
#include "pelno/sdk/sensorState.h"
#include "pelno/sdk/serialNumber.h"

namespace pelno::sdk {

class ICamera;

constexpr unsigned long DEFAULT_STATE_CHANGE_TIMEOUT_MS = 5000;

// One connected lidar sensor, as the sensor factory hands it out.
//
// Start, Stop and GetErrors block until the sensor answers or the timeout (in
// milliseconds) has passed, and then throw Exception code 29. They must not be
// called from an SDK callback (state, error or alert): those run on the thread
// that would have to deliver the answer. One Start or Stop at a time per sensor.
class PELNO_SDK_API ISensor {
 public:
  virtual ~ISensor();

  // Only from Idle; returns once the sensor reports Running.
  virtual void Start(unsigned long const& timeoutMs) = 0;
  // Only from Running; returns once the sensor reports Idle.
  virtual void Stop(unsigned long const& timeoutMs) = 0;
  virtual SerialNumber GetSerialNumber() const = 0;
  virtual SensorState GetCurrentState() const = 0;
  // Reads the sensor's status: updates the state and returns the error flags set.
  virtual std::vector<SensorError> GetErrors(unsigned long const& timeoutMs) = 0;
  // Reboot and Poweroff queue the command and return at once.
  virtual void Reboot() = 0;
  virtual void Poweroff() = 0;
  // Empty unless the sensor was built with a camera.
  virtual std::shared_ptr<ICamera> GetCamera() const = 0;

 protected:
  ISensor() = default;
  ISensor(ISensor const&) = default;
  ISensor& operator=(ISensor const&) = default;
};

}  // namespace pelno::sdk
