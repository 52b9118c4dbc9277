#pragma once

#include <semaphore.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "rclcpp/utilities.hpp"

namespace ros2_standin::detail {

// SIGINT and SIGTERM shut the default context down. The handler itself only posts a
// semaphore; a thread of this object does the shutdown, outside signal context.
class SignalHandler {
 public:
  static SignalHandler& instance();
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  bool install(rclcpp::SignalHandlerOptions options);
  bool uninstall();
  bool installed() const;

 private:
  SignalHandler();
  void deferred_loop();
  void join_thread();  // with mutex_ held

  mutable std::mutex mutex_;
  bool installed_{false};
  bool handles_sigint_{false};
  bool handles_sigterm_{false};
  struct sigaction old_sigint_ {};
  struct sigaction old_sigterm_ {};
  std::thread thread_;
};

}  // namespace ros2_standin::detail
