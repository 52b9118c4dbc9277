/*
 * Creates loggers by name and sets a logger's level through rcutils, turning a failed call into an
 * RCLError; set_level does nothing when the logger has no name_.
 */
#include "rclcpp/logger.hpp"

#include <stdexcept>

#include "rclcpp/exceptions.hpp"

namespace rclcpp {

Logger get_logger(const std::string& name) { return Logger(name); }

void Logger::set_level(Level level) {
  if (!name_) return;
  if (rcutils_logging_set_logger_level(name_->c_str(), static_cast<int>(level)) != RCUTILS_RET_OK) {
    throw exceptions::RCLError("failed to set the level of logger '" + *name_ + "'");
  }
}

}  // namespace rclcpp
