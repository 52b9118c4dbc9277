/*
 * Message whose constants are the type codes ParameterDescriptor::type uses; the struct holds only
 * one unused byte.
 */
#pragma once

#include <cstdint>

#include "ros2_standin/detail/message.hpp"

namespace rcl_interfaces::msg {

struct ParameterType {
  ROS2_STANDIN_MESSAGE(ParameterType)
  bool operator==(const ParameterType& other) const {
    return structure_needs_at_least_one_member == other.structure_needs_at_least_one_member;
  }

  // 0 means unset; codes 6 to 9 are the array forms of 1 to 4 in the same order, and 5 is the byte
  // array.
  static constexpr uint8_t PARAMETER_NOT_SET = 0u;
  static constexpr uint8_t PARAMETER_BOOL = 1u;
  static constexpr uint8_t PARAMETER_INTEGER = 2u;
  static constexpr uint8_t PARAMETER_DOUBLE = 3u;
  static constexpr uint8_t PARAMETER_STRING = 4u;
  static constexpr uint8_t PARAMETER_BYTE_ARRAY = 5u;
  static constexpr uint8_t PARAMETER_BOOL_ARRAY = 6u;
  static constexpr uint8_t PARAMETER_INTEGER_ARRAY = 7u;
  static constexpr uint8_t PARAMETER_DOUBLE_ARRAY = 8u;
  static constexpr uint8_t PARAMETER_STRING_ARRAY = 9u;

  uint8_t structure_needs_at_least_one_member{0};
};

}  // namespace rcl_interfaces::msg
