#pragma once

#include <memory>

#include "communication/iMessage.h"

namespace pelno::communication {

// Sends command frames on behalf of the sensor object and the response waiter.
class IMessageDispatcher {
 public:
  virtual void SendAsync(std::shared_ptr<IMessage> message) = 0;
  virtual ~IMessageDispatcher() = default;
};

}  // namespace pelno::communication
