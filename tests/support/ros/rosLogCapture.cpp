/*
 * Keeps every formatted ROS log line in one process-wide store and then hands the same call on to
 * the output handler that was in place before. The constructor saves that handler and installs
 * Record in its place, and the destructor puts it back. The queries take copies of the stored
 * lines under the store's mutex.
 */
#include "support/ros/rosLogCapture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "rcutils/logging.h"

namespace pelno::test {
namespace {

// The one store shared by every RosLogCapture. If a second capture were installed, it would save
// Record as next, and Record would then call itself without end.
struct Recorder {
  std::mutex mutex;
  std::vector<RosLogCapture::Line> lines;
  rcutils_logging_output_handler_t next = nullptr;
  bool installed = false;
};

Recorder& Recorded() {
  static Recorder recorder;
  return recorder;
}

void Record(rcutils_log_location_t const* location, int severity, char const* name,
            rcutils_time_point_value_t timestamp, char const* format, va_list* args) {
  auto& recorder = Recorded();
  // The arguments are formatted from a copy because args is passed on to next afterwards. The
  // first vsnprintf only measures: "%d items" with 12 gives length 8, a string of 8 characters and
  // a buffer of 9 with the terminator.
  va_list copy;
  va_copy(copy, *args);
  int const length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A negative length, which is a formatting error, records an empty message.
  std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    va_copy(copy, *args);
    std::vsnprintf(message.data(), message.size() + 1, format, copy);
    va_end(copy);
  }
  rcutils_logging_output_handler_t next = nullptr;
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    recorder.lines.push_back({name != nullptr ? name : "", severity, std::move(message)});
    next = recorder.next;
  }
  // next is called after the lock is released, so the console handler does not run while holding
  // the store's mutex.
  if (next != nullptr) next(location, severity, name, timestamp, format, args);
}

}  // namespace

RosLogCapture::RosLogCapture() {
  auto& recorder = Recorded();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  if (recorder.installed) throw std::logic_error("one RosLogCapture at a time");
  recorder.lines.clear();
  // Saved before Record is installed, so Record always has the earlier handler to chain to.
  recorder.next = rcutils_logging_get_output_handler();
  recorder.installed = true;
  rcutils_logging_set_output_handler(&Record);
}

RosLogCapture::~RosLogCapture() {
  auto& recorder = Recorded();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  rcutils_logging_set_output_handler(recorder.next);
  recorder.installed = false;
}

// Matches the logger name exactly. Lines logged with a null name are stored under "".
std::vector<RosLogCapture::Line> RosLogCapture::lines(std::string const& logger) const {
  auto& recorder = Recorded();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  std::vector<Line> found;
  for (auto const& line : recorder.lines) {
    if (line.logger == logger) found.push_back(line);
  }
  return found;
}

bool RosLogCapture::contains(std::string const& logger, int severity, std::string const& message) const {
  for (auto const& line : lines(logger)) {
    if (line.severity == severity && line.message == message) return true;
  }
  return false;
}

size_t RosLogCapture::count(std::string const& logger, std::string const& text) const {
  size_t n = 0;
  // Counts matching lines, not occurrences: each line adds 0 or 1.
  for (auto const& line : lines(logger)) n += line.message.find(text) != std::string::npos;
  return n;
}

void RosLogCapture::clear() {
  auto& recorder = Recorded();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  recorder.lines.clear();
}

}  // namespace pelno::test
