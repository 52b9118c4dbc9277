/*
 * Routes SIGINT and SIGTERM to a shutdown of the default rclcpp context without doing that work in
 * signal context. on_signal only records the number and posts a process-wide semaphore (sem_post
 * is async-signal-safe). A thread started by install waits on that semaphore, logs and shuts the
 * context down. uninstall puts the earlier actions back, raises the stop flag and posts once more
 * so the thread leaves its loop, then joins it unless it is that thread. The semaphore is valid
 * from install's sem_init until the join that ends its thread.
 */
#include "ros2_standin/signal_handler.hpp"

#include <atomic>
#include <cerrno>

#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/logging.hpp"
#include "ros2_standin/waker.hpp"

namespace ros2_standin::detail {

namespace {

// Posted once per signal and once by uninstall; destroyed only in join_thread, after its one
// waiter has returned.
sem_t g_signal_semaphore;
// Holds only the latest signal: the thread logs whatever number is here when it wakes.
std::atomic<int> g_last_signal{0};
// Stored before uninstall's post, so that post ends the loop instead of shutting the context down
// again.
std::atomic<bool> g_stop{false};

extern "C" void on_signal(int signal_number) {
  g_last_signal.store(signal_number);
  sem_post(&g_signal_semaphore);
}

}  // namespace

SignalHandler& SignalHandler::instance() {
  static SignalHandler handler;
  return handler;
}

SignalHandler::SignalHandler() {
  // The deferred thread logs, shuts the default context down and wakes executors;
  // constructing those first makes them outlive this object at exit.
  (void)rcutils_logging_get_default_logger_level();
  (void)rclcpp::contexts::get_global_default_context();
  (void)Waker::instance();
}

// uninstall takes and releases the lock itself; the join below then picks up a thread left running
// by an uninstall made on that thread.
SignalHandler::~SignalHandler() {
  uninstall();
  std::lock_guard<std::mutex> lock(mutex_);
  join_thread();
}

// No thread means nothing to join and a semaphore already destroyed or never set up, so a second
// call does nothing.
void SignalHandler::join_thread() {
  if (!thread_.joinable()) return;
  thread_.join();
  sem_destroy(&g_signal_semaphore);
}

bool SignalHandler::install(rclcpp::SignalHandlerOptions options) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns false without touching any handler when already installed or when asked for None.
  if (installed_ || options == rclcpp::SignalHandlerOptions::None) return false;
  // A thread that ended after uninstalling from inside its own loop is joined here before sem_init
  // reuses the semaphore.
  join_thread();
  sem_init(&g_signal_semaphore, 0, 0);
  g_stop = false;
  thread_ = std::thread([this] { deferred_loop(); });

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  handles_sigint_ = options == rclcpp::SignalHandlerOptions::All || options == rclcpp::SignalHandlerOptions::SigInt;
  handles_sigterm_ = options == rclcpp::SignalHandlerOptions::All || options == rclcpp::SignalHandlerOptions::SigTerm;
  // The earlier actions are kept for uninstall to restore.
  if (handles_sigint_) sigaction(SIGINT, &action, &old_sigint_);
  if (handles_sigterm_) sigaction(SIGTERM, &action, &old_sigterm_);
  installed_ = true;
  return true;
}

bool SignalHandler::uninstall() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!installed_) return false;
  if (handles_sigint_) sigaction(SIGINT, &old_sigint_, nullptr);
  if (handles_sigterm_) sigaction(SIGTERM, &old_sigterm_, nullptr);
  g_stop = true;
  sem_post(&g_signal_semaphore);
  installed_ = false;
  // A shutdown callback run by the deferred thread may get here; that thread ends on
  // its own and is joined later.
  if (thread_.get_id() != std::this_thread::get_id()) join_thread();
  return true;
}

bool SignalHandler::installed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installed_;
}

void SignalHandler::deferred_loop() {
  for (;;) {
    // A signal caught on this thread can break the wait with EINTR; it simply waits again.
    while (sem_wait(&g_signal_semaphore) == -1 && errno == EINTR) {
    }
    if (g_stop) return;
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"), "signal_handler(signum=%d)", g_last_signal.load());
    // Shutdown callbacks run here may call uninstall on this same thread.
    rclcpp::contexts::get_global_default_context()->shutdown("signal handler");
  }
}

}  // namespace ros2_standin::detail
