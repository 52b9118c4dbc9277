/*
 * A value type pairing a lifecycle state id with its label; a default-built State has id 0 and
 * label "unknown".
 */
#pragma once

#include <cstdint>
#include <string>

namespace rclcpp_lifecycle {

class State {
 public:
  State() = default;
  State(uint8_t id, const std::string& label) : id_(id), label_(label) {}

  uint8_t id() const { return id_; }
  // Returns a copy of the label rather than a reference.
  std::string label() const { return label_; }

 private:
  uint8_t id_{0};
  std::string label_{"unknown"};
};

}  // namespace rclcpp_lifecycle
