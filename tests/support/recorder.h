#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace pelno::test {

// Values that callbacks add on other threads while the test reads them.
template <typename T>
class Recorder {
 public:
  // Notifies under the lock: a waiter that returns may destroy the recorder at once.
  void Add(T value) {
    std::lock_guard<std::mutex> lock(mutex);
    values.push_back(std::move(value));
    added.notify_all();
  }

  std::vector<T> All() const {
    std::lock_guard<std::mutex> lock(mutex);
    return values;
  }

  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size();
  }

  // Waits, at most for the timeout, until `count` values have been added.
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock<std::mutex> lock(mutex);
    return added.wait_for(lock, timeout, [&] { return values.size() >= count; });
  }

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable added;
  std::vector<T> values;
};

}  // namespace pelno::test
