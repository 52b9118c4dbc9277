/*
 * Manages the lifecycle of a context guarded by one mutex. init marks it valid, shutdown marks it
 * invalid, records the reason and runs the registered callbacks, and ok reads the flag. The free
 * functions route to one lazily created global default context whenever they are given a null
 * context, and they tie signal-handler installation to that default context. After shutdown, a
 * waker is notified so that executors waiting for work see the change.
 */
#include "rclcpp/context.hpp"

#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/utilities.hpp"
#include "ros2_standin/signal_handler.hpp"
#include "ros2_standin/waker.hpp"

namespace rclcpp {

// The arguments and options are ignored. A second init without an intervening shutdown throws, and
// clearing the reason lets a context be re-initialized after a shutdown.
void Context::init(int argc, char const* const* argv, const rclcpp::InitOptions& init_options) {
  (void)argc;
  (void)argv;
  (void)init_options;
  std::lock_guard<std::mutex> lock(mutex_);
  if (valid_) throw ContextAlreadyInitialized();
  valid_ = true;
  shutdown_reason_.clear();
}

bool Context::is_valid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

std::string Context::shutdown_reason() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_reason_;
}

// Only the first shutdown of a valid context succeeds; later calls return false without running
// callbacks.
bool Context::shutdown(const std::string& reason) {
  std::vector<OnShutdownCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) return false;
    valid_ = false;
    shutdown_reason_ = reason;
    // The callbacks are copied under the lock and run after it is released, so a callback can call
    // is_valid or on_shutdown on this context without deadlocking on the non-recursive mutex.
    callbacks = on_shutdown_callbacks_;
  }
  for (const auto& callback : callbacks) callback();
  ros2_standin::detail::Waker::instance().notify();
  return true;
}

// A callback registered after shutdown is only run by a later shutdown following a re-init. The
// returned value is a copy of the registered callback.
Context::OnShutdownCallback Context::on_shutdown(OnShutdownCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_shutdown_callbacks_.push_back(callback);
  return callback;
}

namespace contexts {

DefaultContext::SharedPtr get_global_default_context() {
  // A function-local static is created once, on first use, with thread-safe initialization; every
  // caller shares the same context.
  static const auto context = std::make_shared<DefaultContext>();
  return context;
}

}  // namespace contexts

void init(int argc, char const* const* argv, const InitOptions& init_options,
          SignalHandlerOptions signal_handler_options) {
  // The context is initialized first, so a repeated init throws before the signal handlers are
  // touched.
  contexts::get_global_default_context()->init(argc, argv, init_options);
  install_signal_handlers(signal_handler_options);
}

bool install_signal_handlers(SignalHandlerOptions signal_handler_options) {
  return ros2_standin::detail::SignalHandler::instance().install(signal_handler_options);
}

bool signal_handlers_installed() { return ros2_standin::detail::SignalHandler::instance().installed(); }

bool uninstall_signal_handlers() { return ros2_standin::detail::SignalHandler::instance().uninstall(); }

bool ok(rclcpp::Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  return context->is_valid();
}

bool shutdown(rclcpp::Context::SharedPtr context, const std::string& reason) {
  const auto default_context = contexts::get_global_default_context();
  if (!context) context = default_context;
  const bool result = context->shutdown(reason);
  // Signal handlers are removed only for the default context, and they are removed even when the
  // context had already been shut down.
  if (context == default_context) uninstall_signal_handlers();
  return result;
}

void on_shutdown(std::function<void()> callback, rclcpp::Context::SharedPtr context) {
  if (!context) context = contexts::get_global_default_context();
  context->on_shutdown(std::move(callback));
}

}  // namespace rclcpp
