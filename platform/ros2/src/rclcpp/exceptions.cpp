/*
 * Builds the text of NameValidationError, which shows the offending name with a caret under the
 * invalid character and keeps each part as a field.
 */
#include "rclcpp/exceptions.hpp"

#include <string>

namespace rclcpp::exceptions {

namespace {

std::string format_name_error(const char* name_type, const char* name, const char* error_msg, size_t invalid_index) {
  // The three leading spaces line up with the two-space indent and the opening quote, so with
  // index 2 the caret sits under name[2].
  return std::string("Invalid ") + name_type + ": " + error_msg + ":\n  '" + name + "'\n   " +
         std::string(invalid_index, ' ') + "^";
}

}  // namespace

NameValidationError::NameValidationError(const char* name_type_, const char* name_, const char* error_msg_,
                                         size_t invalid_index_)
    : std::invalid_argument(format_name_error(name_type_, name_, error_msg_, invalid_index_)),
      name_type(name_type_),
      name(name_),
      error_msg(error_msg_),
      invalid_index(invalid_index_) {}

}  // namespace rclcpp::exceptions
