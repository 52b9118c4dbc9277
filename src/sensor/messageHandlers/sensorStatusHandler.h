#pragma once

#include <functional>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/sensorState.h"
#include "sensor/iMessageHandler.h"

namespace pelno::sensor {

// Turns state messages into SensorState values and state-change error messages
// into SensorError codes, by message ID alone. Runs on the receive thread.
class SensorStatusHandler final : public IMessageHandler {
 public:
  using StateCallback = std::function<void(pelno::sdk::SensorState const&)>;
  using ErrorCallback = std::function<void(pelno::sdk::SensorError const&)>;

  // Not synchronised with Handle: set both before frames are dispatched.
  void SetSensorStateChangeCallback(StateCallback callback);
  void SetSensorStateChangeErrorCallback(ErrorCallback callback);

  bool Handle(pelno::communication::QuorvantaMessage& message) override;

  void NotifyStateChange(pelno::sdk::SensorState const& state);
  void NotifyError(pelno::sdk::SensorError const& error);

 private:
  bool _HandleStateChanges(pelno::communication::QuorvantaMessage const& message);
  bool _HandleStateChangeErrors(pelno::communication::QuorvantaMessage const& message);

  StateCallback stateCallback;
  ErrorCallback errorCallback;
};

}  // namespace pelno::sensor
