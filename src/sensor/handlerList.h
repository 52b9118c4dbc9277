#pragma once

#include <memory>

#include "communication/quorvantaMessage.h"
#include "sensor/iMessageHandler.h"

namespace pelno::sensor {

// Broadcasts every received frame to all registered handlers in registration order.
//
// HandleMessage holds the list's (non-recursive) mutex while the handlers run, so
// no handler, and no callback a handler calls, may register, remove or dispatch on
// the same list, nor wait for a later message.
class HandlerList {
 public:
  HandlerList();
  virtual ~HandlerList();
  HandlerList(HandlerList const&) = delete;
  HandlerList& operator=(HandlerList const&) = delete;

  // Ids count up from 0 and are never reused.
  virtual unsigned long RegisterHandler(std::shared_ptr<IMessageHandler> handler);
  // Throws std::out_of_range for an id that is not registered.
  virtual void RemoveHandler(unsigned long id);
  // Every handler is offered the message, also after one has taken it. An
  // exception of a handler ends the dispatch and reaches the caller.
  void HandleMessage(pelno::communication::QuorvantaMessage& message);

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace pelno::sensor
