/*
 * Pairs a parameter name with a ParameterValue; a default-constructed or name-only Parameter holds
 * PARAMETER_NOT_SET. Typed reads go through ParameterValue::get, so a type mismatch throws
 * ParameterTypeException instead of converting the value.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

class Parameter {
 public:
  Parameter() = default;
  explicit Parameter(const std::string& name) : name_(name) {}
  Parameter(const std::string& name, const ParameterValue& value) : name_(name), value_(value) {}
  // Any type ParameterValue can be built from comes through here, e.g. Parameter("rate", 2.5)
  // stores a PARAMETER_DOUBLE; a type with no matching constructor fails to compile.
  template <typename ValueTypeT>
  Parameter(const std::string& name, ValueTypeT value) : Parameter(name, ParameterValue(value)) {}

  // Equality needs the same name and the same stored type and value, so an integer 1 and a double
  // 1.0 are unequal.
  bool operator==(const Parameter& rhs) const { return name_ == rhs.name_ && value_ == rhs.value_; }
  bool operator!=(const Parameter& rhs) const { return !(*this == rhs); }

  ParameterType get_type() const { return value_.get_type(); }
  std::string get_type_name() const { return to_string(get_type()); }
  const std::string& get_name() const { return name_; }
  const ParameterValue& get_parameter_value() const { return value_; }

  template <ParameterType ParamT>
  decltype(auto) get_value() const {
    return value_.get<ParamT>();
  }

  template <typename T>
  decltype(auto) get_value() const {
    return value_.get<T>();
  }

  // Each throws ParameterTypeException when the parameter holds another type.
  bool as_bool() const { return get_value<PARAMETER_BOOL>(); }
  // Reads the int64_t storage only; a parameter that holds a double throws rather than being
  // truncated.
  int64_t as_int() const { return get_value<PARAMETER_INTEGER>(); }
  double as_double() const { return get_value<PARAMETER_DOUBLE>(); }
  const std::string& as_string() const { return get_value<PARAMETER_STRING>(); }
  const std::vector<uint8_t>& as_byte_array() const { return get_value<PARAMETER_BYTE_ARRAY>(); }
  const std::vector<bool>& as_bool_array() const { return get_value<PARAMETER_BOOL_ARRAY>(); }
  const std::vector<int64_t>& as_integer_array() const { return get_value<PARAMETER_INTEGER_ARRAY>(); }
  const std::vector<double>& as_double_array() const { return get_value<PARAMETER_DOUBLE_ARRAY>(); }
  const std::vector<std::string>& as_string_array() const { return get_value<PARAMETER_STRING_ARRAY>(); }

  std::string value_to_string() const { return to_string(value_); }

 private:
  std::string name_;
  ParameterValue value_;
};

std::ostream& operator<<(std::ostream& os, const Parameter& pv);

}  // namespace rclcpp
