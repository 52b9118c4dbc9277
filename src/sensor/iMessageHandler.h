#pragma once

#include "communication/quorvantaMessage.h"

namespace pelno::sensor {

// One consumer of received frames. Handle returns true when it recognised the
// message ID and took the message; a handler that keeps data copies it.
class IMessageHandler {
 public:
  virtual bool Handle(pelno::communication::QuorvantaMessage& message) = 0;

 protected:
  // Owned through std::shared_ptr made from the concrete type, never deleted through this interface.
  ~IMessageHandler() = default;
};

}  // namespace pelno::sensor
