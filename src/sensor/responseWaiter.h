#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "communication/iMessage.h"
#include "communication/iMessageDispatcher.h"
#include "sensor/handlerList.h"

namespace pelno::utilities {

// One request/response exchange: registers a capturer in the handler list,
// queues the request, and waits for the first message with the response ID.
// Takes the handler list's mutex, so never call it from inside a dispatch.
class ResponseWaiter {
 public:
  ResponseWaiter(pelno::communication::IMessageDispatcher& dispatcher,
                 std::shared_ptr<pelno::communication::IMessage> request, pelno::sensor::HandlerList& list);
  ~ResponseWaiter();
  ResponseWaiter(ResponseWaiter const&) = delete;
  ResponseWaiter& operator=(ResponseWaiter const&) = delete;

  // Returns the response's payload, or throws Exception code 29 once timeoutMs
  // have passed, or the link's failure at once when the link is lost (see
  // IMessageDispatcher::SendWatchingLink); the capturer is removed from the
  // list on every path.
  std::vector<uint8_t> SendAndWait(int responseMessageId, unsigned long const& timeoutMs);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::utilities
