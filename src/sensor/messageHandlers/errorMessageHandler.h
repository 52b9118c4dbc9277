#pragma once

#include <functional>

#include "pelno/sdk/exception.h"
#include "sensor/iMessageHandler.h"

namespace pelno::sensor {

// Turns the sensor's error messages into Exceptions for the client's error
// callback. Runs on the receive thread.
class ErrorMessageHandler final : public IMessageHandler {
 public:
  using ErrorCallback = std::function<void(pelno::sdk::Exception const&)>;

  // Not synchronised with Handle: set before frames are dispatched.
  void SetErrorCallback(ErrorCallback callback);

  bool Handle(pelno::communication::QuorvantaMessage& message) override;

  void NotifyError(pelno::sdk::Exception const& error);

 private:
  ErrorCallback errorCallback;
};

}  // namespace pelno::sensor
