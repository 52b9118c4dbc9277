#include "utilities/cancellation.h"

#include <utility>

namespace pelno::utilities {

void Cancellation::Cancel() {
  std::unique_lock<std::mutex> lock(mutex);
  if (cancelled) {
    // Returns once the first call has run every action, unless this is one of them.
    if (runner != std::this_thread::get_id()) changed.wait(lock, [this] { return allRun; });
    return;
  }
  cancelled = true;
  runner = std::this_thread::get_id();
  // One at a time, in registration order; an action unregistered meanwhile is skipped.
  for (auto next = actions.begin(); next != actions.end(); next = actions.upper_bound(running)) {
    running = next->first;
    Action const action = next->second;
    lock.unlock();
    action();
    lock.lock();
    changed.notify_all();
  }
  actions.clear();
  running = 0;
  allRun = true;
  changed.notify_all();
}

bool Cancellation::IsCancelled() const {
  std::lock_guard<std::mutex> lock(mutex);
  return cancelled;
}

Cancellation::Registration Cancellation::OnCancel(Action action) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cancelled) {
      id = ++lastId;
      actions.emplace(id, std::move(action));
    }
  }
  if (id == 0) {
    action();
    return nullptr;
  }
  return Registration(static_cast<void*>(this), [self = shared_from_this(), id](void*) { self->Unregister(id); });
}

void Cancellation::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> lock(mutex);
  actions.erase(id);
  // An action that releases its own registration is not waited for.
  changed.wait(lock, [&] { return running != id || runner == std::this_thread::get_id(); });
}

}  // namespace pelno::utilities
