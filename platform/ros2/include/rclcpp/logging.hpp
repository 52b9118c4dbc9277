/*
 * Provides the RCLCPP_* logging macros over rcutils in printf-style, stream and once-only forms
 * for each severity. Each form first checks at compile time that its first argument is an
 * rclcpp::Logger. It then hands the logger's name and severity to rcutils, whose enabled check
 * decides whether anything is written.
 */
#pragma once

#include <atomic>
#include <sstream>
#include <type_traits>

#include "rclcpp/logger.hpp"
#include "rcutils/logging_macros.h"

// decltype with remove_reference and remove_cv lets a Logger, a const Logger& or a Logger lvalue
// pass; anything else, e.g. a std::string name, fails to compile with this message.
#define ROS2_STANDIN_CHECK_LOGGER(logger)                                                                  \
  static_assert(::std::is_same<typename std::remove_cv_t<std::remove_reference_t<decltype(logger)>>,       \
                               typename ::rclcpp::Logger>::value,                                          \
                "First argument to logging macros must be an rclcpp::Logger")

// The do-while(0) wrapper makes each expansion one statement, so it pairs correctly with an
// unbraced if/else.
#define ROS2_STANDIN_RCLCPP_LOG(severity, logger, ...)             \
  do {                                                             \
    ROS2_STANDIN_CHECK_LOGGER(logger);                             \
    RCUTILS_LOG_COND_NAMED(severity, (logger).get_name(), __VA_ARGS__); \
  } while (0)

// The enabled check comes first, so when the severity is off the stream expression is never
// evaluated and no string is built. The text is passed through "%s", so a % inside the streamed
// text is not read as a format directive.
#define ROS2_STANDIN_RCLCPP_LOG_STREAM(severity, logger, stream_arg)                          \
  do {                                                                                        \
    ROS2_STANDIN_CHECK_LOGGER(logger);                                                        \
    if (rcutils_logging_logger_is_enabled_for((logger).get_name(), severity)) {               \
      std::stringstream rclcpp_stream_ss_;                                                    \
      rclcpp_stream_ss_ << stream_arg;                                                        \
      RCUTILS_LOG_COND_NAMED(severity, (logger).get_name(), "%s", rclcpp_stream_ss_.str().c_str()); \
    }                                                                                         \
  } while (0)

// The static flag belongs to each expansion site, so every macro use logs at most once per
// process. The enabled check runs before exchange, so a call while the severity is off does not
// use up the one message. exchange(true) lets only one thread through when several arrive
// together.
#define ROS2_STANDIN_RCLCPP_LOG_ONCE(severity, logger, ...)                              \
  do {                                                                                   \
    ROS2_STANDIN_CHECK_LOGGER(logger);                                                   \
    static std::atomic<bool> ros2_standin_logged_once{false};                            \
    if (rcutils_logging_logger_is_enabled_for((logger).get_name(), severity) &&          \
        !ros2_standin_logged_once.exchange(true)) {                                      \
      RCUTILS_LOG_COND_NAMED(severity, (logger).get_name(), __VA_ARGS__);                \
    }                                                                                    \
  } while (0)

#define RCLCPP_DEBUG(logger, ...) ROS2_STANDIN_RCLCPP_LOG(RCUTILS_LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO(logger, ...) ROS2_STANDIN_RCLCPP_LOG(RCUTILS_LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN(logger, ...) ROS2_STANDIN_RCLCPP_LOG(RCUTILS_LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR(logger, ...) ROS2_STANDIN_RCLCPP_LOG(RCUTILS_LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL(logger, ...) ROS2_STANDIN_RCLCPP_LOG(RCUTILS_LOG_SEVERITY_FATAL, logger, __VA_ARGS__)

#define RCLCPP_DEBUG_STREAM(logger, stream_arg) \
  ROS2_STANDIN_RCLCPP_LOG_STREAM(RCUTILS_LOG_SEVERITY_DEBUG, logger, stream_arg)
#define RCLCPP_INFO_STREAM(logger, stream_arg) \
  ROS2_STANDIN_RCLCPP_LOG_STREAM(RCUTILS_LOG_SEVERITY_INFO, logger, stream_arg)
#define RCLCPP_WARN_STREAM(logger, stream_arg) \
  ROS2_STANDIN_RCLCPP_LOG_STREAM(RCUTILS_LOG_SEVERITY_WARN, logger, stream_arg)
#define RCLCPP_ERROR_STREAM(logger, stream_arg) \
  ROS2_STANDIN_RCLCPP_LOG_STREAM(RCUTILS_LOG_SEVERITY_ERROR, logger, stream_arg)
#define RCLCPP_FATAL_STREAM(logger, stream_arg) \
  ROS2_STANDIN_RCLCPP_LOG_STREAM(RCUTILS_LOG_SEVERITY_FATAL, logger, stream_arg)

#define RCLCPP_DEBUG_ONCE(logger, ...) ROS2_STANDIN_RCLCPP_LOG_ONCE(RCUTILS_LOG_SEVERITY_DEBUG, logger, __VA_ARGS__)
#define RCLCPP_INFO_ONCE(logger, ...) ROS2_STANDIN_RCLCPP_LOG_ONCE(RCUTILS_LOG_SEVERITY_INFO, logger, __VA_ARGS__)
#define RCLCPP_WARN_ONCE(logger, ...) ROS2_STANDIN_RCLCPP_LOG_ONCE(RCUTILS_LOG_SEVERITY_WARN, logger, __VA_ARGS__)
#define RCLCPP_ERROR_ONCE(logger, ...) ROS2_STANDIN_RCLCPP_LOG_ONCE(RCUTILS_LOG_SEVERITY_ERROR, logger, __VA_ARGS__)
#define RCLCPP_FATAL_ONCE(logger, ...) ROS2_STANDIN_RCLCPP_LOG_ONCE(RCUTILS_LOG_SEVERITY_FATAL, logger, __VA_ARGS__)
