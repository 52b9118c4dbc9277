/*
 * Formats parameter types and values as text and stores typed values in ParameterValue's variant.
 * Each constructor picks the variant slot by the index of its ParameterType, which is why
 * to_string can switch on get_type and read that slot. Narrower inputs are widened on the way in.
 * Parameter's stream output wraps the name, type name and value in a JSON-like object.
 */
#include <sstream>
#include <string>
#include <vector>

#include "rclcpp/parameter.hpp"
#include "rclcpp/parameter_value.hpp"

namespace rclcpp {

namespace {

// Strings pass through unchanged and bools become "true" or "false". Numbers use std::to_string,
// so 0.5 prints as "0.500000".
template <typename T>
std::string element_to_string(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::to_string(value);
  }
}

// Example: {1, 2, 3} gives "[1, 2, 3]" and an empty vector gives "[]".
template <typename T>
std::string array_to_string(const std::vector<T>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    // The cast turns the proxy element of std::vector<bool> into a real bool, so element_to_string
    // takes its bool branch.
    text += element_to_string(static_cast<T>(values[i]));
  }
  return text + "]";
}

}  // namespace

std::string to_string(ParameterType type) {
  switch (type) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return "bool";
    case PARAMETER_INTEGER: return "integer";
    case PARAMETER_DOUBLE: return "double";
    case PARAMETER_STRING: return "string";
    case PARAMETER_BYTE_ARRAY: return "byte_array";
    case PARAMETER_BOOL_ARRAY: return "bool_array";
    case PARAMETER_INTEGER_ARRAY: return "integer_array";
    case PARAMETER_DOUBLE_ARRAY: return "double_array";
    case PARAMETER_STRING_ARRAY: return "string_array";
  }
  // Reached only for a value outside the enumerators handled in the switch.
  return "unknown type";
}

std::ostream& operator<<(std::ostream& os, ParameterType type) { return os << to_string(type); }

ParameterTypeException::ParameterTypeException(ParameterType expected, ParameterType actual)
    : std::runtime_error("expected [" + to_string(expected) + "] got [" + to_string(actual) + "]") {}

ParameterValue::ParameterValue(const bool bool_value) : value_(std::in_place_index<PARAMETER_BOOL>, bool_value) {}
// An int is stored in the same 64-bit integer slot as int64_t, so both report PARAMETER_INTEGER.
ParameterValue::ParameterValue(const int int_value) : value_(std::in_place_index<PARAMETER_INTEGER>, int_value) {}
ParameterValue::ParameterValue(const int64_t int_value) : value_(std::in_place_index<PARAMETER_INTEGER>, int_value) {}
// A float is widened and stored as a double.
ParameterValue::ParameterValue(const float double_value)
    : value_(std::in_place_index<PARAMETER_DOUBLE>, double_value) {}
ParameterValue::ParameterValue(const double double_value)
    : value_(std::in_place_index<PARAMETER_DOUBLE>, double_value) {}
ParameterValue::ParameterValue(const std::string& string_value)
    : value_(std::in_place_index<PARAMETER_STRING>, string_value) {}
// Without this overload a string literal would convert to bool before std::string and build a bool
// parameter.
ParameterValue::ParameterValue(const char* string_value)
    : value_(std::in_place_index<PARAMETER_STRING>, string_value) {}
ParameterValue::ParameterValue(const std::vector<uint8_t>& byte_array_value)
    : value_(std::in_place_index<PARAMETER_BYTE_ARRAY>, byte_array_value) {}
ParameterValue::ParameterValue(const std::vector<bool>& bool_array_value)
    : value_(std::in_place_index<PARAMETER_BOOL_ARRAY>, bool_array_value) {}
// The int elements are copied one by one into the int64_t array through the iterator range.
ParameterValue::ParameterValue(const std::vector<int>& int_array_value)
    : value_(std::in_place_index<PARAMETER_INTEGER_ARRAY>, int_array_value.begin(), int_array_value.end()) {}
ParameterValue::ParameterValue(const std::vector<int64_t>& int_array_value)
    : value_(std::in_place_index<PARAMETER_INTEGER_ARRAY>, int_array_value) {}
ParameterValue::ParameterValue(const std::vector<float>& double_array_value)
    : value_(std::in_place_index<PARAMETER_DOUBLE_ARRAY>, double_array_value.begin(), double_array_value.end()) {}
ParameterValue::ParameterValue(const std::vector<double>& double_array_value)
    : value_(std::in_place_index<PARAMETER_DOUBLE_ARRAY>, double_array_value) {}
ParameterValue::ParameterValue(const std::vector<std::string>& string_array_value)
    : value_(std::in_place_index<PARAMETER_STRING_ARRAY>, string_array_value) {}

std::string to_string(const ParameterValue& value) {
  switch (value.get_type()) {
    case PARAMETER_NOT_SET: return "not set";
    case PARAMETER_BOOL: return element_to_string(value.get<PARAMETER_BOOL>());
    case PARAMETER_INTEGER: return element_to_string(value.get<PARAMETER_INTEGER>());
    case PARAMETER_DOUBLE: return element_to_string(value.get<PARAMETER_DOUBLE>());
    // The string is returned raw, without quotes.
    case PARAMETER_STRING: return value.get<PARAMETER_STRING>();
    case PARAMETER_BYTE_ARRAY: {
      const auto& bytes = value.get<PARAMETER_BYTE_ARRAY>();
      // Bytes are copied into ints, so they print as decimal numbers: {1, 255} gives "[1, 255]".
      return array_to_string(std::vector<int>(bytes.begin(), bytes.end()));
    }
    case PARAMETER_BOOL_ARRAY: return array_to_string(value.get<PARAMETER_BOOL_ARRAY>());
    case PARAMETER_INTEGER_ARRAY: return array_to_string(value.get<PARAMETER_INTEGER_ARRAY>());
    case PARAMETER_DOUBLE_ARRAY: return array_to_string(value.get<PARAMETER_DOUBLE_ARRAY>());
    case PARAMETER_STRING_ARRAY: return array_to_string(value.get<PARAMETER_STRING_ARRAY>());
  }
  return "unknown type";
}

// The name and the value text are inserted without escaping, so a quote inside them appears as is
// in the output.
std::ostream& operator<<(std::ostream& os, const Parameter& pv) {
  return os << "{\"name\": \"" << pv.get_name() << "\", \"type\": \"" << pv.get_type_name() << "\", \"value\": \""
            << pv.value_to_string() << "\"}";
}

}  // namespace rclcpp
