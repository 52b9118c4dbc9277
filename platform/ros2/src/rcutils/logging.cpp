/*
 * Implements the rcutils logging C API over one process-wide state, built on first use: per-logger
 * severity thresholds guarded by one mutex, and an output stream plus registered line sinks
 * guarded by another. A lookup walks up a dotted logger name to the nearest configured ancestor
 * and falls back to the default level. rcutils_log checks that effective level, formats the
 * message, writes one timestamped line to the stream, then hands the same line to each sink
 * outside the output lock.
 */
#include "rcutils/logging.h"

#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ros2_standin/log_sinks.hpp"

namespace {

struct LoggingState {
  std::mutex levels_mutex;
  int default_level = RCUTILS_DEFAULT_LOGGER_DEFAULT_LEVEL;
  // Only loggers with an explicit level appear here; std::less<> lets lookups take a string_view
  // without building a std::string.
  std::map<std::string, int, std::less<>> levels;

  std::mutex output_mutex;
  FILE* stream = nullptr;
  uint64_t next_sink_id = 0;
  // Keyed by an ever-increasing id, so iteration runs sinks in registration order and each handle
  // erases exactly its own entry.
  std::map<uint64_t, std::shared_ptr<ros2_standin::detail::LogSink>> sinks;

  LoggingState() {
    // rcutils writes to stderr unless told otherwise.
    const char* use_stdout = std::getenv("RCUTILS_LOGGING_USE_STDOUT");
    // Only the exact value "1" selects stdout, and the choice is made once, when state() is first
    // called.
    stream = use_stdout != nullptr && std::strcmp(use_stdout, "1") == 0 ? stdout : stderr;
  }
};

LoggingState& state() {
  static LoggingState logging_state;
  return logging_state;
}

bool valid_level(int level) {
  switch (level) {
    case RCUTILS_LOG_SEVERITY_UNSET:
    case RCUTILS_LOG_SEVERITY_DEBUG:
    case RCUTILS_LOG_SEVERITY_INFO:
    case RCUTILS_LOG_SEVERITY_WARN:
    case RCUTILS_LOG_SEVERITY_ERROR:
    case RCUTILS_LOG_SEVERITY_FATAL: return true;
    default: return false;
  }
}

const char* severity_label(int severity) {
  switch (severity) {
    case RCUTILS_LOG_SEVERITY_DEBUG: return "DEBUG";
    case RCUTILS_LOG_SEVERITY_INFO: return "INFO";
    case RCUTILS_LOG_SEVERITY_WARN: return "WARN";
    case RCUTILS_LOG_SEVERITY_ERROR: return "ERROR";
    case RCUTILS_LOG_SEVERITY_FATAL: return "FATAL";
    default: return "UNSET";
  }
}

// vsnprintf consumes a va_list, so the length is measured on a copy and args is used once for the
// real write. Example: "%d" with 42 measures 2, fills a 3-byte buffer and returns "42". An empty
// result or a formatting error both yield an empty string.
std::string format_message(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(length));
}

// Builds "[SEVERITY] [seconds.nanoseconds] [logger]: message" from wall-clock time; 1500000000123
// ns since the epoch gives the stamp "1500.000000123".
std::string console_line(int severity, const std::string& name, const std::string& message) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char stamp[48];
  std::snprintf(stamp, sizeof(stamp), "%" PRId64 ".%09" PRId64, now / 1000000000, now % 1000000000);
  return std::string("[") + severity_label(severity) + "] [" + stamp + "] [" + name + "]: " + message;
}

}  // namespace

namespace ros2_standin::detail {

// The handle owns no object; its deleter removes the sink under output_mutex when the last copy of
// the handle is destroyed.
std::shared_ptr<void> add_log_sink(LogSink sink) {
  auto& logging = state();
  std::lock_guard<std::mutex> lock(logging.output_mutex);
  const uint64_t id = logging.next_sink_id++;
  logging.sinks.emplace(id, std::make_shared<LogSink>(std::move(sink)));
  return std::shared_ptr<void>(nullptr, [id](void*) {
    auto& logging_state = state();
    std::lock_guard<std::mutex> release_lock(logging_state.output_mutex);
    logging_state.sinks.erase(id);
  });
}

}  // namespace ros2_standin::detail

extern "C" {

int rcutils_logging_get_default_logger_level(void) {
  std::lock_guard<std::mutex> lock(state().levels_mutex);
  return state().default_level;
}

void rcutils_logging_set_default_logger_level(int level) {
  if (!valid_level(level)) return;
  std::lock_guard<std::mutex> lock(state().levels_mutex);
  // Passing UNSET restores the built-in default level rather than storing UNSET.
  state().default_level = level == RCUTILS_LOG_SEVERITY_UNSET ? RCUTILS_DEFAULT_LOGGER_DEFAULT_LEVEL : level;
}

int rcutils_logging_get_logger_level(const char* name) {
  // Returns -1 for null, the default level for an empty name, and UNSET for a logger with no level
  // of its own; ancestors are not consulted here.
  if (name == nullptr) return -1;
  auto& logging = state();
  std::lock_guard<std::mutex> lock(logging.levels_mutex);
  if (name[0] == '\0') return logging.default_level;
  const auto it = logging.levels.find(std::string_view(name));
  return it == logging.levels.end() ? RCUTILS_LOG_SEVERITY_UNSET : it->second;
}

rcutils_ret_t rcutils_logging_set_logger_level(const char* name, int level) {
  if (name == nullptr || !valid_level(level)) return RCUTILS_RET_INVALID_ARGUMENT;
  if (name[0] == '\0') {
    rcutils_logging_set_default_logger_level(level);
    return RCUTILS_RET_OK;
  }
  auto& logging = state();
  std::lock_guard<std::mutex> lock(logging.levels_mutex);
  // UNSET removes the entry, so effective-level lookups fall through to an ancestor or the
  // default.
  if (level == RCUTILS_LOG_SEVERITY_UNSET) {
    logging.levels.erase(std::string(name));
  } else {
    logging.levels[name] = level;
  }
  return RCUTILS_RET_OK;
}

int rcutils_logging_get_logger_effective_level(const char* name) {
  auto& logging = state();
  std::lock_guard<std::mutex> lock(logging.levels_mutex);
  if (name == nullptr) return logging.default_level;
  // Walks from the full name towards the root: "a.b.c" tries "a.b.c", then "a.b", then "a", and
  // stops at the first match. An empty name goes straight to the default.
  std::string_view remaining(name);
  while (!remaining.empty()) {
    const auto it = logging.levels.find(remaining);
    if (it != logging.levels.end()) return it->second;
    const auto dot = remaining.rfind('.');
    if (dot == std::string_view::npos) break;
    remaining = remaining.substr(0, dot);
  }
  return logging.default_level;
}

bool rcutils_logging_logger_is_enabled_for(const char* name, int severity) {
  return severity >= rcutils_logging_get_logger_effective_level(name);
}

void rcutils_log(const rcutils_log_location_t* location, int severity, const char* name, const char* format, ...) {
  (void)location;
  if (format == nullptr || !rcutils_logging_logger_is_enabled_for(name, severity)) return;
  va_list args;
  va_start(args, format);
  const std::string message = format_message(format, args);
  va_end(args);

  // A null logger name is recorded as empty, which the effective-level lookup also resolves to the
  // default level.
  ros2_standin::testing::LogLine line{severity, name != nullptr ? name : "", message, {}};
  line.line = console_line(severity, line.logger, message);

  auto& logging = state();
  // Sinks are copied out under the lock and called after it is released, so a sink may log or
  // release a handle without deadlocking on output_mutex; a sink removed meanwhile may still see
  // this line.
  std::vector<std::shared_ptr<ros2_standin::detail::LogSink>> sinks;
  {
    std::lock_guard<std::mutex> lock(logging.output_mutex);
    std::fprintf(logging.stream, "%s\n", line.line.c_str());
    std::fflush(logging.stream);
    for (const auto& entry : logging.sinks) sinks.push_back(entry.second);
  }
  for (const auto& sink : sinks) (*sink)(line);
}

}  // extern "C"
