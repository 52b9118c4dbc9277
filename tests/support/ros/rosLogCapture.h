#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pelno::test {

// Records every line that reaches ROS 2's logging output (after the logger's level
// filter), by installing an rcutils output handler in front of the one in place;
// the lines still reach the console. Install it after rclcpp::init, which sets up
// the handler it chains to. One capture at a time.
class RosLogCapture {
 public:
  struct Line {
    std::string logger;
    int severity;
    std::string message;
  };

  RosLogCapture();
  ~RosLogCapture();
  RosLogCapture(RosLogCapture const&) = delete;
  RosLogCapture& operator=(RosLogCapture const&) = delete;

  std::vector<Line> lines(std::string const& logger) const;
  bool contains(std::string const& logger, int severity, std::string const& message) const;
  // Lines of the logger whose message holds the text.
  size_t count(std::string const& logger, std::string const& text) const;
  void clear();
};

}  // namespace pelno::test
