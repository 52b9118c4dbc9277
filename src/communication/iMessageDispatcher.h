#pragma once

#include <functional>
#include <memory>

#include "communication/iMessage.h"
#include "pelno/sdk/exception.h"

namespace pelno::communication {

// Sends command frames on behalf of the sensor object and the response waiter.
class IMessageDispatcher {
 public:
  // Watching ends when the last copy is released; see SendWatchingLink.
  using LinkWatch = std::shared_ptr<void>;
  using LinkLossCallback = std::function<void(pelno::sdk::Exception const&)>;

  virtual void SendAsync(std::shared_ptr<IMessage> message) = 0;
  // For a command whose caller waits for an answer that a lost link can no longer bring.
  // Once the link is known to be lost it throws the link's failure instead of queueing.
  // Otherwise it queues like SendAsync, and until the returned watch is released, calls
  // onLoss with the failure if the link is lost; on the thread that meets the loss, so
  // onLoss must not block. Releasing the watch waits for a call in progress. An empty
  // onLoss only checks.
  virtual LinkWatch SendWatchingLink(std::shared_ptr<IMessage> message, LinkLossCallback onLoss) = 0;
  virtual ~IMessageDispatcher() = default;
};

}  // namespace pelno::communication
