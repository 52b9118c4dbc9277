/*
 * Keeps registered message handlers in an id-ordered map behind one mutex, both held in a
 * privately defined State so the header needs neither. RegisterHandler hands out ascending ids,
 * RemoveHandler drops one, and HandleMessage offers a message to each handler in id order, all
 * under the same lock.
 */
#include "sensor/handlerList.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "utilities/logging.h"

namespace pelno::sensor {

struct HandlerList::State {
  std::map<unsigned long, std::shared_ptr<IMessageHandler>> handlers;
  unsigned long nextId = 0;
  std::mutex mutex;
};

HandlerList::HandlerList() : state(std::make_unique<State>()) {}

HandlerList::~HandlerList() = default;

unsigned long HandlerList::RegisterHandler(std::shared_ptr<IMessageHandler> handler) {
  std::lock_guard<std::mutex> lock(state->mutex);
  // Post-increment: the first handler gets id 0, and the counter moves past it before the lock is
  // released.
  unsigned long const id = state->nextId++;
  state->handlers[id] = std::move(handler);
  return id;
}

void HandlerList::RemoveHandler(unsigned long id) {
  std::lock_guard<std::mutex> lock(state->mutex);
  auto const entry = state->handlers.find(id);
  if (entry == state->handlers.end()) throw std::out_of_range("map::at");
  state->handlers.erase(entry);
}

void HandlerList::HandleMessage(pelno::communication::QuorvantaMessage& message) {
  std::lock_guard<std::mutex> lock(state->mutex);
  uint32_t const id = message.GetMessageID();
  PELNO_LOG(pelno::sdk::DEBUG, L"Handling message " + std::to_wstring(id));
  bool taken = false;
  // No copy of each handler's pointer: the list keeps them while its mutex is
  // held, and nothing that runs under it may change the list.
  for (auto const& entry : state->handlers) {
    // Handle is evaluated before the ||, so a handler still runs after another has taken the
    // message; empty pointers are skipped.
    if (entry.second) taken = entry.second->Handle(message) || taken;
  }
  if (!taken) {
    PELNO_LOG(pelno::sdk::INFO,
              L"Received message " + std::to_wstring(id) + L", but no handler to interpret it.");
  }
}

}  // namespace pelno::sensor
