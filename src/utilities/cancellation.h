#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace pelno::utilities {

// A one-way switch that ends waits on other threads: whoever waits either polls
// IsCancelled or registers an action that ends its wait. Thread-safe; made with
// std::make_shared (a registration keeps it alive).
class Cancellation : public std::enable_shared_from_this<Cancellation> {
 public:
  using Action = std::function<void()>;
  // Releasing it unregisters the action.
  using Registration = std::shared_ptr<void>;

  Cancellation() = default;
  Cancellation(Cancellation const&) = delete;
  Cancellation& operator=(Cancellation const&) = delete;

  // The first call runs every registered action on the calling thread, outside any lock
  // of this object; it and any later call return once they have all run (a call made from
  // inside an action returns at once).
  void Cancel();
  bool IsCancelled() const;
  // Runs the action at once on the calling thread when already cancelled, else at Cancel.
  // Releasing the registration waits for a run of the action in progress on another thread,
  // so the action may use what the registration's owner owns. Actions must not block.
  Registration OnCancel(Action action);

 private:
  void Unregister(uint64_t id);

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  bool allRun = false;
  std::map<uint64_t, Action> actions;
  uint64_t lastId = 0;
  // The action being run by Cancel, and the thread that runs it.
  uint64_t running = 0;
  std::thread::id runner;
};

}  // namespace pelno::utilities
