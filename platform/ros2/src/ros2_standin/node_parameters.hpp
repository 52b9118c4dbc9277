/*
 * Declares the parameter store a node owns, built from the node's core and its options. The
 * options fix, for the object's lifetime, whether undeclared names may be set and whether events
 * are published, and they supply the override values applied at declaration.
 */
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "ros2_standin/detail/node_core.hpp"
#include "ros2_standin/detail/parameter_event.hpp"

namespace ros2_standin::detail {

// A node's parameters: typed declarations with overrides, checked changes, pre-set
// callbacks, and an event on "/parameter_events" for every declaration and change.
class NodeParameters {
 public:
  using OnSetHandle = rclcpp::node_interfaces::OnSetParametersCallbackHandle;

  NodeParameters(std::shared_ptr<NodeCore> node, const rclcpp::NodeOptions& options);

  const rclcpp::ParameterValue& declare(const std::string& name, const rclcpp::ParameterValue& default_value,
                                        rcl_interfaces::msg::ParameterDescriptor descriptor, bool ignore_override);
  void declare_overrides();
  void undeclare(const std::string& name);
  bool has(const std::string& name) const;

  rcl_interfaces::msg::SetParametersResult set_atomically(const std::vector<rclcpp::Parameter>& parameters);

  rclcpp::Parameter get(const std::string& name) const;
  bool get(const std::string& name, rclcpp::Parameter& parameter) const;

  OnSetHandle::SharedPtr add_on_set_callback(OnSetHandle::OnSetParametersCallbackType callback);
  void remove_on_set_callback(const OnSetHandle* handle);

 private:
  // Each declared parameter keeps its current value with the descriptor that governs later type
  // and range checks.
  struct Info {
    rclcpp::ParameterValue value;
    rcl_interfaces::msg::ParameterDescriptor descriptor;
  };

  rcl_interfaces::msg::SetParametersResult run_on_set_callbacks(const std::vector<rclcpp::Parameter>& parameters);
  void guard_mutation() const;
  void publish(const ParameterEvent& event) const;

  const std::shared_ptr<NodeCore> node_;
  const bool allow_undeclared_;
  const bool publish_events_;
  // Override values by name, consulted when a parameter is declared.
  std::map<std::string, rclcpp::ParameterValue> overrides_;

  // Recursive so that on-set callbacks, which run under the lock, can still read parameters on the
  // same thread; mutable so the const getters can lock it.
  mutable std::recursive_mutex mutex_;
  std::map<std::string, Info> parameters_;
  // Weak references, newest at the front; callers own the handles.
  std::list<std::weak_ptr<OnSetHandle>> on_set_callbacks_;
  bool in_on_set_callback_{false};
};

}  // namespace ros2_standin::detail
