/*
 * Process-wide wake-up counter. A waiter reads generation() before checking for work and passes it
 * to wait.
 */
#include "ros2_standin/waker.hpp"

namespace ros2_standin::detail {

Waker& Waker::instance() {
  static Waker waker;
  return waker;
}

uint64_t Waker::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

void Waker::notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

void Waker::wait(uint64_t seen, std::chrono::nanoseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if a notify came after that read, so no wake-up is lost.
  changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

}  // namespace ros2_standin::detail
