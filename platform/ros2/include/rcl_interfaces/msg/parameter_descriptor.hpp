/*
 * Message describing one parameter: its name, a type code from ParameterType, description and
 * constraint text, and whether it is read-only or dynamically typed.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/floating_point_range.hpp"
#include "rcl_interfaces/msg/integer_range.hpp"

namespace rcl_interfaces::msg {

struct ParameterDescriptor {
  ROS2_STANDIN_MESSAGE(ParameterDescriptor)
  bool operator==(const ParameterDescriptor& other) const {
    return name == other.name && type == other.type && description == other.description &&
           additional_constraints == other.additional_constraints && read_only == other.read_only &&
           dynamic_typing == other.dynamic_typing && floating_point_range == other.floating_point_range &&
           integer_range == other.integer_range;
  }

  std::string name;
  uint8_t type{0};
  std::string description;
  std::string additional_constraints;
  bool read_only{false};
  bool dynamic_typing{false};
  // Held as vectors, so a descriptor can have no range at all; equality compares each vector
  // whole.
  std::vector<FloatingPointRange> floating_point_range;
  std::vector<IntegerRange> integer_range;
};

}  // namespace rcl_interfaces::msg
