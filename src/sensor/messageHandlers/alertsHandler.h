#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "pelno/sdk/alert.h"
#include "sensor/iMessageHandler.h"

namespace pelno::sensor {

// Turns alert messages into Alerts with a raised (true), cleared (false) or no
// state for the client's alert callback, and logs each. Runs on the receive thread.
class AlertsHandler final : public IMessageHandler {
 public:
  using EventCallback = std::function<void(pelno::sdk::Alert, std::optional<bool> const&)>;

  AlertsHandler();
  ~AlertsHandler();
  AlertsHandler(AlertsHandler const&) = delete;
  AlertsHandler& operator=(AlertsHandler const&) = delete;

  // Not synchronised with Handle: set before frames are dispatched.
  void SetEventCallback(EventCallback callback);

  // An alert that should carry a state but whose payload ends before the state
  // byte is delivered without a state.
  bool Handle(pelno::communication::QuorvantaMessage& message) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::sensor
