/*
 * Collects the settings a node is built from: context, command-line arguments, parameter overrides
 * and several feature switches. Each setter returns NodeOptions&, so settings chain, e.g.
 * NodeOptions().arguments(args).allow_undeclared_parameters(true).
 */
#pragma once

#include <string>
#include <vector>

#include "rclcpp/context.hpp"
#include "rclcpp/parameter.hpp"

namespace rclcpp {

class NodeOptions {
 public:
  explicit NodeOptions();

  rclcpp::Context::SharedPtr context() const { return context_; }
  NodeOptions& context(rclcpp::Context::SharedPtr context);

  const std::vector<std::string>& arguments() const { return arguments_; }
  NodeOptions& arguments(const std::vector<std::string>& arguments);

  // The non-const overload returns a mutable reference, so callers can edit the overrides in place
  // without going through the setter.
  std::vector<rclcpp::Parameter>& parameter_overrides() { return parameter_overrides_; }
  const std::vector<rclcpp::Parameter>& parameter_overrides() const { return parameter_overrides_; }
  NodeOptions& parameter_overrides(const std::vector<rclcpp::Parameter>& parameter_overrides);

  // The value is wrapped in ParameterValue, so only types that ParameterValue has a constructor
  // for compile. An existing override with the same name is not removed, so a name can appear
  // twice in the list.
  template <typename ParameterT>
  NodeOptions& append_parameter_override(const std::string& name, const ParameterT& value) {
    parameter_overrides_.emplace_back(name, rclcpp::ParameterValue(value));
    return *this;
  }

  bool use_global_arguments() const { return use_global_arguments_; }
  NodeOptions& use_global_arguments(bool use_global_arguments);

  bool enable_rosout() const { return enable_rosout_; }
  NodeOptions& enable_rosout(bool enable_rosout);

  bool use_intra_process_comms() const { return use_intra_process_comms_; }
  NodeOptions& use_intra_process_comms(bool use_intra_process_comms);

  bool start_parameter_services() const { return start_parameter_services_; }
  NodeOptions& start_parameter_services(bool start_parameter_services);

  // Without the publisher, parameter changes raise no parameter events.
  bool start_parameter_event_publisher() const { return start_parameter_event_publisher_; }
  NodeOptions& start_parameter_event_publisher(bool start_parameter_event_publisher);

  bool allow_undeclared_parameters() const { return allow_undeclared_parameters_; }
  NodeOptions& allow_undeclared_parameters(bool allow_undeclared_parameters);

  bool automatically_declare_parameters_from_overrides() const {
    return automatically_declare_parameters_from_overrides_;
  }
  NodeOptions& automatically_declare_parameters_from_overrides(bool automatically_declare);

 private:
  rclcpp::Context::SharedPtr context_;
  std::vector<std::string> arguments_;
  std::vector<rclcpp::Parameter> parameter_overrides_;
  // Defaults: global arguments, rosout, parameter services and the parameter event publisher are
  // on; intra-process comms, undeclared parameters and automatic declaration from overrides are
  // off.
  bool use_global_arguments_{true};
  bool enable_rosout_{true};
  bool use_intra_process_comms_{false};
  bool start_parameter_services_{true};
  bool start_parameter_event_publisher_{true};
  bool allow_undeclared_parameters_{false};
  bool automatically_declare_parameters_from_overrides_{false};
};

}  // namespace rclcpp
