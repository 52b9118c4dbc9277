/*
 * Test helpers. LogCapture adds a log sink that appends every line to a shared State and wakes any
 * waiter. Queries copy or filter the lines under State's mutex. waitUntilIdle accepts only nodes
 * of this platform. RosTimeOverride sets the ROS time override for as long as it lives.
 */
#include "ros2_standin/testing.hpp"

#include <stdexcept>

#include "ros2_standin/detail/node_core.hpp"
#include "ros2_standin/log_sinks.hpp"
#include "ros2_standin/ros_time_override.hpp"

namespace ros2_standin::testing {

struct LogCapture::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<LogLine> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The sink holds its own reference, so a line delivered while the capture is being destroyed
  // still has storage to go into.
  auto state = state_;
  sink_ = detail::add_log_sink([state](const LogLine& line) {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back(line);
    }
    // Notified after unlocking, so a woken waiter does not block at once on the mutex.
    state->changed.notify_all();
  });
}

LogCapture::~LogCapture() = default;

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

std::vector<LogLine> LogCapture::lines(const std::string& logger) const {
  std::vector<LogLine> selected;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& line : state_->lines) {
    if (line.logger == logger) selected.push_back(line);
  }
  return selected;
}

std::size_t LogCapture::count(const std::string& logger, const std::string& text) const {
  std::size_t n = 0;
  // Counts matching lines, not occurrences: a message holding the text twice counts once, and
  // empty text counts every line of that logger.
  for (const auto& line : lines(logger)) n += line.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool LogCapture::contains(const std::string& logger, int severity, const std::string& message) const {
  for (const auto& line : lines(logger)) {
    // An exact match of the whole message, unlike count and waitFor, which look for a substring.
    if (line.severity == severity && line.message == message) return true;
  }
  return false;
}

bool LogCapture::waitFor(const std::string& logger, const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is checked before waiting, so a line captured earlier returns true at once. The
  // result is false only when the timeout passes with no match.
  return state_->changed.wait_for(lock, timeout, [&] {
    for (const auto& line : state_->lines) {
      if (line.logger == logger && line.message.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lines.clear();
}

bool waitUntilIdle(const rclcpp::node_interfaces::NodeBaseInterface::SharedPtr& node,
                   std::chrono::milliseconds timeout) {
  const auto core = std::dynamic_pointer_cast<detail::NodeCore>(node);
  // A null node also fails the cast and throws.
  if (!core) throw std::invalid_argument("waitUntilIdle needs a node of this platform");
  return core->wait_until_idle(timeout);
}

RosTimeOverride::RosTimeOverride(int64_t nanoseconds) { set(nanoseconds); }

// Clears the override rather than restoring an earlier one, so an inner override ending also ends
// an outer one.
RosTimeOverride::~RosTimeOverride() { detail::set_ros_time_override(std::nullopt); }

void RosTimeOverride::set(int64_t nanoseconds) { detail::set_ros_time_override(nanoseconds); }

}  // namespace ros2_standin::testing
