/*
 * Declares the exception types thrown for failed calls, malformed names and parameter misuse. Most
 * reuse the std::runtime_error constructors and carry only a message. NameValidationError also
 * keeps the kind of name, the name, the error text and an index as public fields; the topic and
 * service variants fill in the kind for the caller.
 */
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rclcpp::exceptions {

class RCLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NameValidationError : public std::invalid_argument {
 public:
  NameValidationError(const char* name_type_, const char* name_, const char* error_msg_, size_t invalid_index_);

  // The fields are const, so a thrown exception can be copied but never reassigned or altered by a
  // handler.
  const std::string name_type;
  const std::string name;
  const std::string error_msg;
  const size_t invalid_index;
};

class InvalidTopicNameError : public NameValidationError {
 public:
  InvalidTopicNameError(const char* name_, const char* error_msg_, size_t invalid_index_)
      : NameValidationError("topic name", name_, error_msg_, invalid_index_) {}
};

class InvalidServiceNameError : public NameValidationError {
 public:
  InvalidServiceNameError(const char* name_, const char* error_msg_, size_t invalid_index_)
      : NameValidationError("service name", name_, error_msg_, invalid_index_) {}
};

class InvalidParametersException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InvalidParameterValueException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message is built here, e.g. name "rate" and message "expected double" give "parameter 'rate'
// has invalid type: expected double".
class InvalidParameterTypeException : public std::runtime_error {
 public:
  // "parameter '<name>' has invalid type: <message>"
  InvalidParameterTypeException(const std::string& name, const std::string message)
      : std::runtime_error("parameter '" + name + "' has invalid type: " + message) {}
};

class ParameterAlreadyDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterNotDeclaredException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterImmutableException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ParameterModifiedInCallbackException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace rclcpp::exceptions
