/*
 * Declares the context that init makes valid and shutdown ends. While it is valid a second init
 * throws ContextAlreadyInitialized. shutdown records a reason and runs the callbacks registered
 * with on_shutdown. One mutex guards the flag, the reason and the callbacks. Copying is deleted,
 * so a context is shared only through pointers.
 */
#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rclcpp/init_options.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp {

class ContextAlreadyInitialized : public std::runtime_error {
 public:
  ContextAlreadyInitialized() : std::runtime_error("context is already initialized") {}
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Context)

  Context() = default;
  virtual ~Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Throws ContextAlreadyInitialized while valid.
  virtual void init(int argc, char const* const* argv, const rclcpp::InitOptions& init_options = rclcpp::InitOptions());

  bool is_valid() const;
  std::string shutdown_reason() const;

  // Runs the on-shutdown callbacks and wakes every executor; false if not valid.
  virtual bool shutdown(const std::string& reason);

  using OnShutdownCallback = std::function<void()>;
  OnShutdownCallback on_shutdown(OnShutdownCallback callback);

 private:
  mutable std::mutex mutex_;
  // Starts false, so a new context is invalid until init succeeds.
  bool valid_{false};
  std::string shutdown_reason_;
  std::vector<OnShutdownCallback> on_shutdown_callbacks_;
};

}  // namespace rclcpp
