/*
 * Defines the rcutils logging macros: a named form per severity, plus unnamed forms that pass a
 * fixed logger name. Every macro expands to one do-while(0) statement, so it behaves as a single
 * statement after an if. Each call site keeps its own static location record (function, file,
 * line), built once and passed by pointer to rcutils_log. The check against the logger's level
 * comes before the call, and the format string with its arguments follows the name.
 */
#pragma once

#include "rcutils/logging.h"

// Arguments are evaluated only when the logger is enabled for the severity.
#define RCUTILS_LOG_COND_NAMED(severity, name, ...)                                                      \
  do {                                                                                                  \
    static const rcutils_log_location_t ros2_standin_log_location = {__func__, __FILE__, __LINE__};     \
    if (rcutils_logging_logger_is_enabled_for((name), (severity))) {                                    \
      rcutils_log(&ros2_standin_log_location, (severity), (name), __VA_ARGS__);                         \
    }                                                                                                   \
  } while (0)

#define RCUTILS_LOG_DEBUG_NAMED(name, ...) RCUTILS_LOG_COND_NAMED(RCUTILS_LOG_SEVERITY_DEBUG, name, __VA_ARGS__)
#define RCUTILS_LOG_INFO_NAMED(name, ...) RCUTILS_LOG_COND_NAMED(RCUTILS_LOG_SEVERITY_INFO, name, __VA_ARGS__)
#define RCUTILS_LOG_WARN_NAMED(name, ...) RCUTILS_LOG_COND_NAMED(RCUTILS_LOG_SEVERITY_WARN, name, __VA_ARGS__)
#define RCUTILS_LOG_ERROR_NAMED(name, ...) RCUTILS_LOG_COND_NAMED(RCUTILS_LOG_SEVERITY_ERROR, name, __VA_ARGS__)
#define RCUTILS_LOG_FATAL_NAMED(name, ...) RCUTILS_LOG_COND_NAMED(RCUTILS_LOG_SEVERITY_FATAL, name, __VA_ARGS__)

#define RCUTILS_LOG_DEBUG(...) RCUTILS_LOG_DEBUG_NAMED("", __VA_ARGS__)
#define RCUTILS_LOG_INFO(...) RCUTILS_LOG_INFO_NAMED("", __VA_ARGS__)
#define RCUTILS_LOG_WARN(...) RCUTILS_LOG_WARN_NAMED("", __VA_ARGS__)
#define RCUTILS_LOG_ERROR(...) RCUTILS_LOG_ERROR_NAMED("", __VA_ARGS__)
#define RCUTILS_LOG_FATAL(...) RCUTILS_LOG_FATAL_NAMED("", __VA_ARGS__)
