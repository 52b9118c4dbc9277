/*
 * Stores a typed parameter value in a std::variant whose alternatives are ordered so that the
 * variant index equals the ParameterType number, and the index serves as the type tag. Reads check
 * the tag and throw ParameterTypeException on a mismatch. The type-based get first maps the C++
 * type to a ParameterType through parameter_type_of and then takes the same checked path.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "rcl_interfaces/msg/parameter_type.hpp"

namespace rclcpp {

// Each enumerator must equal the variant index of its storage in detail::ParameterStorage, because
// get_type casts the index straight to this enum.
enum ParameterType : uint8_t {
  PARAMETER_NOT_SET = rcl_interfaces::msg::ParameterType::PARAMETER_NOT_SET,
  PARAMETER_BOOL = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL,
  PARAMETER_INTEGER = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER,
  PARAMETER_DOUBLE = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE,
  PARAMETER_STRING = rcl_interfaces::msg::ParameterType::PARAMETER_STRING,
  PARAMETER_BYTE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BYTE_ARRAY,
  PARAMETER_BOOL_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_BOOL_ARRAY,
  PARAMETER_INTEGER_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_INTEGER_ARRAY,
  PARAMETER_DOUBLE_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_DOUBLE_ARRAY,
  PARAMETER_STRING_ARRAY = rcl_interfaces::msg::ParameterType::PARAMETER_STRING_ARRAY,
};

// "not set", "bool", "integer", "double", "string", "byte_array", ... as rclcpp names them.
std::string to_string(ParameterType type);
std::ostream& operator<<(std::ostream& os, ParameterType type);

class ParameterTypeException : public std::runtime_error {
 public:
  // "expected [<expected>] got [<actual>]"
  ParameterTypeException(ParameterType expected, ParameterType actual);
};

namespace detail {

// The storage of each parameter type; the variant's index is the ParameterType value.
using ParameterStorage =
    std::variant<std::monostate, bool, int64_t, double, std::string, std::vector<uint8_t>, std::vector<bool>,
                 std::vector<int64_t>, std::vector<double>, std::vector<std::string>>;

// Uses the enum value as the variant index, so e.g. PARAMETER_STRING selects std::string.
template <ParameterType type>
using parameter_storage_t = std::variant_alternative_t<static_cast<size_t>(type), ParameterStorage>;

// Which ParameterType a C++ value type is read as.
template <typename T>
constexpr ParameterType parameter_type_of() {
  using U = std::remove_cv_t<std::remove_reference_t<T>>;
  // bool is tested before is_integral because bool counts as integral; without this order a bool
  // read would look for PARAMETER_INTEGER.
  if constexpr (std::is_same_v<U, bool>) {
    return PARAMETER_BOOL;
  } else if constexpr (std::is_integral_v<U>) {
    return PARAMETER_INTEGER;
  } else if constexpr (std::is_floating_point_v<U>) {
    return PARAMETER_DOUBLE;
  } else if constexpr (std::is_convertible_v<U, std::string>) {
    return PARAMETER_STRING;
  } else if constexpr (std::is_same_v<U, std::vector<uint8_t>>) {
    return PARAMETER_BYTE_ARRAY;
  } else if constexpr (std::is_same_v<U, std::vector<bool>>) {
    return PARAMETER_BOOL_ARRAY;
  } else if constexpr (std::is_same_v<U, std::vector<int>> || std::is_same_v<U, std::vector<int64_t>>) {
    return PARAMETER_INTEGER_ARRAY;
  } else if constexpr (std::is_same_v<U, std::vector<float>> || std::is_same_v<U, std::vector<double>>) {
    return PARAMETER_DOUBLE_ARRAY;
  } else {
    // Any other type stops compilation here, so an unsupported parameter type is caught at build
    // time.
    static_assert(std::is_same_v<U, std::vector<std::string>>, "type not supported as a parameter value");
    return PARAMETER_STRING_ARRAY;
  }
}

}  // namespace detail

class ParameterValue {
 public:
  ParameterValue() = default;
  explicit ParameterValue(const bool bool_value);
  // The variant has no int or float alternative, so int, float and their vectors can only be held
  // as int64_t and double storage.
  explicit ParameterValue(const int int_value);
  explicit ParameterValue(const int64_t int_value);
  explicit ParameterValue(const float double_value);
  explicit ParameterValue(const double double_value);
  explicit ParameterValue(const std::string& string_value);
  explicit ParameterValue(const char* string_value);
  explicit ParameterValue(const std::vector<uint8_t>& byte_array_value);
  explicit ParameterValue(const std::vector<bool>& bool_array_value);
  explicit ParameterValue(const std::vector<int>& int_array_value);
  explicit ParameterValue(const std::vector<int64_t>& int_array_value);
  explicit ParameterValue(const std::vector<float>& double_array_value);
  explicit ParameterValue(const std::vector<double>& double_array_value);
  explicit ParameterValue(const std::vector<std::string>& string_array_value);

  // A default-constructed value holds std::monostate at index 0, which reads as PARAMETER_NOT_SET.
  ParameterType get_type() const { return static_cast<ParameterType>(value_.index()); }

  // Throws ParameterTypeException when the value holds another type.
  template <ParameterType type>
  const detail::parameter_storage_t<type>& get() const {
    // The tag is checked before std::get, so a mismatch throws ParameterTypeException naming both
    // types instead of std::bad_variant_access.
    if (get_type() != type) throw ParameterTypeException(type, get_type());
    return std::get<static_cast<size_t>(type)>(value_);
  }

  template <typename type>
  decltype(auto) get() const {
    // Asking for ParameterValue itself returns this object unchecked, so
    // Parameter::get_value<ParameterValue>() yields the raw value whatever its type.
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_reference_t<type>>, ParameterValue>) {
      return static_cast<const ParameterValue&>(*this);
    } else {
      return get<detail::parameter_type_of<type>()>();
    }
  }

  bool operator==(const ParameterValue& rhs) const { return value_ == rhs.value_; }
  bool operator!=(const ParameterValue& rhs) const { return value_ != rhs.value_; }

 private:
  detail::ParameterStorage value_;
};

std::string to_string(const ParameterValue& value);

}  // namespace rclcpp
