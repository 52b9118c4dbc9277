/*
 * Carries the init choice of whether logging is set up automatically, true by default; the setter
 * returns *this so calls chain.
 */
#pragma once

namespace rclcpp {

class InitOptions {
 public:
  InitOptions() = default;

  bool auto_initialize_logging() const { return initialize_logging_; }
  InitOptions& auto_initialize_logging(bool initialize_logging) {
    initialize_logging_ = initialize_logging;
    return *this;
  }

 private:
  bool initialize_logging_{true};
};

}  // namespace rclcpp
