#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "communication/iMessageDispatcher.h"
#include "pelno/sdk/sensor.h"
#include "sensor/handlerList.h"
#include "utilities/guardedSlot.h"

namespace pelno::sensor {

class SensorStatusHandler;

// The client's handle on one connected sensor. Follows the state the sensor
// reports, blocks Start and Stop until the sensor answers, and reads the status
// flags on request.
class Sensor : public pelno::sdk::ISensor {
 public:
  explicit Sensor(std::shared_ptr<pelno::communication::IMessageDispatcher> dispatcher);
  // Sends nothing: destroying the object does not stop the sensor. Waits for
  // a state event that is being handled on another thread; none arrives later.
  ~Sensor() override;
  Sensor(Sensor const&) = delete;
  Sensor& operator=(Sensor const&) = delete;

  void Start(unsigned long const& timeoutMs) override;
  void Stop(unsigned long const& timeoutMs) override;
  pelno::sdk::SerialNumber GetSerialNumber() const override;
  pelno::sdk::SensorState GetCurrentState() const override;
  std::vector<pelno::sdk::SensorError> GetErrors(unsigned long const& timeoutMs) override;
  void Reboot() override;
  void Poweroff() override;
  std::shared_ptr<pelno::sdk::ICamera> GetCamera() const override;

  void SetErrorCallback(std::function<void(pelno::sdk::Exception const&)> callback);
  void SetHandlerList(std::shared_ptr<HandlerList> list);
  // One status request: learns the serial number and the state.
  void SynchronizeWithHardware(unsigned long const& timeoutMs);
  void SetCamera(std::shared_ptr<pelno::sdk::ICamera> camera);

  // Event entries, called on the receive thread. Reach them through
  // ForwardStateEvents, never through a plain pointer.
  void OnSensorStateChanged(pelno::sdk::SensorState const& newState);
  void OnSensorStateChangeError(pelno::sdk::SensorError const& error);

 private:
  friend void ForwardStateEvents(SensorStatusHandler& handler, Sensor& sensor);

  class Impl;
  std::unique_ptr<Impl> impl;
  // Non-owning way in for the status handler, closed by the destructor.
  std::shared_ptr<pelno::utilities::GuardedSlot<Sensor>> events;
};

// Connects the status handler's two callbacks to the sensor without owning it:
// an event that arrives while the sensor is being destroyed, or after, is
// dropped. Holding no reference, an event never makes the receive thread the
// one that destroys the sensor, so the teardown ends before the last owner's
// release returns.
void ForwardStateEvents(SensorStatusHandler& handler, Sensor& sensor);

}  // namespace pelno::sensor
