#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ros2_standin::detail {

// Wakes waiting executors: a new callback was queued, an executor was cancelled or a
// context shut down. Waiters compare generations so that no wake-up is lost.
class Waker {
 public:
  static Waker& instance();

  uint64_t generation() const;
  void notify();
  void wait(uint64_t seen, std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint64_t generation_{0};
};

}  // namespace ros2_standin::detail
