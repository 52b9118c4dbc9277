/*
 * Holds the settings used to construct a node, starting from the global default context. Each
 * setter stores its value and returns the options object, so calls chain, as in
 * NodeOptions().enable_rosout(false).use_intra_process_comms(true). A setter called twice keeps
 * only the last value.
 */
#include "rclcpp/node_options.hpp"

#include "rclcpp/contexts/default_context.hpp"

namespace rclcpp {

NodeOptions::NodeOptions() : context_(contexts::get_global_default_context()) {}

// A null context is stored as given; this setter does not replace it with the default.
NodeOptions& NodeOptions::context(rclcpp::Context::SharedPtr context) {
  context_ = std::move(context);
  return *this;
}

// The list replaces earlier arguments rather than appending to them.
NodeOptions& NodeOptions::arguments(const std::vector<std::string>& arguments) {
  arguments_ = arguments;
  return *this;
}

// Like arguments, this replaces any earlier overrides.
NodeOptions& NodeOptions::parameter_overrides(const std::vector<rclcpp::Parameter>& parameter_overrides) {
  parameter_overrides_ = parameter_overrides;
  return *this;
}

NodeOptions& NodeOptions::use_global_arguments(bool use_global_arguments) {
  use_global_arguments_ = use_global_arguments;
  return *this;
}

NodeOptions& NodeOptions::enable_rosout(bool enable_rosout) {
  enable_rosout_ = enable_rosout;
  return *this;
}

NodeOptions& NodeOptions::use_intra_process_comms(bool use_intra_process_comms) {
  use_intra_process_comms_ = use_intra_process_comms;
  return *this;
}

NodeOptions& NodeOptions::start_parameter_services(bool start_parameter_services) {
  start_parameter_services_ = start_parameter_services;
  return *this;
}

NodeOptions& NodeOptions::start_parameter_event_publisher(bool start_parameter_event_publisher) {
  start_parameter_event_publisher_ = start_parameter_event_publisher;
  return *this;
}

NodeOptions& NodeOptions::allow_undeclared_parameters(bool allow_undeclared_parameters) {
  allow_undeclared_parameters_ = allow_undeclared_parameters;
  return *this;
}

NodeOptions& NodeOptions::automatically_declare_parameters_from_overrides(bool automatically_declare) {
  automatically_declare_parameters_from_overrides_ = automatically_declare;
  return *this;
}

}  // namespace rclcpp
