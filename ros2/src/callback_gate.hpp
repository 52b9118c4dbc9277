#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace pelno_ros2 {

// Lets the callbacks of one SDK client into the node until the node has let the
// client go. Releasing a sensor client does not always end its threads at once:
// when one of them holds the last reference, the client is torn down there
// afterwards, and its delivery thread may still call back. Closing the gate waits
// for the calls in progress and turns away every later one.
class CallbackGate {
 public:
  template <typename Call>
  void pass(Call&& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      ++active_;
    }
    struct Leave {
      CallbackGate& gate;
      ~Leave() {
        std::lock_guard<std::mutex> lock(gate.mutex_);
        if (--gate.active_ == 0) gate.idle_.notify_all();
      }
    } leave{*this};
    call();
  }

  // Never from inside a call that passed this gate.
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
  bool closed_ = false;
};

}  // namespace pelno_ros2
