/*
 * Defines Logger, a copyable handle to a shared, immutable name. Only get_logger can create a
 * named one; the default-constructed dummy logger holds a null name. Level reuses the rcutils
 * severity values, so a level converts straight to an rcutils severity.
 */
#pragma once

#include <memory>
#include <string>

#include "rcutils/logging.h"

namespace rclcpp {

class Logger;

// A logger with the given name; names nest with dots ("node.child").
Logger get_logger(const std::string& name);

class Logger {
 public:
  enum class Level {
    Unset = RCUTILS_LOG_SEVERITY_UNSET,
    Debug = RCUTILS_LOG_SEVERITY_DEBUG,
    Info = RCUTILS_LOG_SEVERITY_INFO,
    Warn = RCUTILS_LOG_SEVERITY_WARN,
    Error = RCUTILS_LOG_SEVERITY_ERROR,
    Fatal = RCUTILS_LOG_SEVERITY_FATAL,
  };

  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // Null for a dummy logger.
  const char* get_name() const { return name_ ? name_->c_str() : nullptr; }

  // A dummy logger's child is also a dummy; otherwise a logger named "node" with suffix "io" gives
  // "node.io".
  Logger get_child(const std::string& suffix) {
    if (!name_) return Logger();
    return Logger(*name_ + "." + suffix);
  }

  void set_level(Level level);

 private:
  friend Logger rclcpp::get_logger(const std::string& name);

  Logger() = default;
  explicit Logger(const std::string& name) : name_(std::make_shared<const std::string>(name)) {}

  std::shared_ptr<const std::string> name_;
};

}  // namespace rclcpp
