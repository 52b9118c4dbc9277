#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "rcutils/types/rcutils_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rcutils_log_location_s {
  const char* function_name;
  const char* file_name;
  size_t line_number;
} rcutils_log_location_t;

enum RCUTILS_LOG_SEVERITY {
  RCUTILS_LOG_SEVERITY_UNSET = 0,
  RCUTILS_LOG_SEVERITY_DEBUG = 10,
  RCUTILS_LOG_SEVERITY_INFO = 20,
  RCUTILS_LOG_SEVERITY_WARN = 30,
  RCUTILS_LOG_SEVERITY_ERROR = 40,
  RCUTILS_LOG_SEVERITY_FATAL = 50,
};

#define RCUTILS_DEFAULT_LOGGER_DEFAULT_LEVEL RCUTILS_LOG_SEVERITY_INFO

int rcutils_logging_get_default_logger_level(void);
void rcutils_logging_set_default_logger_level(int level);

// The level set for exactly this name, RCUTILS_LOG_SEVERITY_UNSET if none, -1 for a null name.
int rcutils_logging_get_logger_level(const char* name);
rcutils_ret_t rcutils_logging_set_logger_level(const char* name, int level);

// Walks up the dot-separated name ("a.b" -> "a") to the default level.
int rcutils_logging_get_logger_effective_level(const char* name);
bool rcutils_logging_logger_is_enabled_for(const char* name, int severity);

void rcutils_log(const rcutils_log_location_t* location, int severity, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif
