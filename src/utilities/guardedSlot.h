#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pelno::utilities {

// Holds an object (a parser, a callback) that one thread replaces while others
// use it. Replace returns only once no other thread still uses the previous
// object, so an owner that clears its callback in its destructor is never
// called afterwards. A use on the replacing thread itself is not waited for,
// so a callback may replace itself.
template <typename T>
class GuardedSlot {
 public:
  GuardedSlot() : state(std::make_shared<State>()) {}
  GuardedSlot(GuardedSlot const&) = delete;
  GuardedSlot& operator=(GuardedSlot const&) = delete;

  // Calls use(T&) with the current object; returns false, calling nothing, when the slot is empty.
  // The slot itself may be destroyed by use: only the shared state is touched afterwards.
  template <typename Function>
  bool Use(Function&& use) const {
    auto const shared = state;
    auto const self = std::this_thread::get_id();
    std::shared_ptr<T> value;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->value) return false;
      value = shared->value;
      shared->users.push_back({self, shared->generation});
    }
    Registration registration{shared, value, self};
    use(*value);
    return true;
  }

  void Replace(std::shared_ptr<T> fresh) {
    std::shared_ptr<T> previous;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      previous = std::exchange(state->value, std::move(fresh));
      uint64_t const replaced = ++state->generation;
      auto const self = std::this_thread::get_id();
      ++state->replacers;
      state->idle.wait(lock, [&] {
        return std::none_of(state->users.begin(), state->users.end(),
                            [&](User const& user) { return user.thread != self && user.generation < replaced; });
      });
      --state->replacers;
    }
    // The previous object is released here, outside the lock.
  }

 private:
  struct User {
    std::thread::id thread;
    uint64_t generation;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable idle;
    std::shared_ptr<T> value;
    uint64_t generation = 0;
    std::vector<User> users;
    // Replacers waiting for uses to end; a use that ends wakes them only when there are any.
    int replacers = 0;
  };
  // Ends one use: drops the reference first, so a replacer that waited holds the last one.
  struct Registration {
    std::shared_ptr<State> shared;
    std::shared_ptr<T>& value;
    std::thread::id thread;
    ~Registration() {
      value.reset();
      bool waited = false;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        // Nested uses on one thread end innermost first.
        auto const it = std::find_if(shared->users.rbegin(), shared->users.rend(),
                                     [&](User const& user) { return user.thread == thread; });
        if (it != shared->users.rend()) shared->users.erase(std::next(it).base());
        waited = shared->replacers != 0;
      }
      if (waited) shared->idle.notify_all();
    }
  };

  std::shared_ptr<State> state;
};

}  // namespace pelno::utilities
