/*
 * Declares a lifecycle node with rclcpp_lifecycle's public API: names, logger, parameters, clock,
 * transition triggers and transition callbacks, with its state behind a private Impl. The template
 * members are defined here because they build entities on the node's NodeCore, which
 * standin_core() hands out. create_publisher wraps each publisher as a LifecyclePublisher and
 * registers it through add_managed_entity, so the node's on_activate and on_deactivate can switch
 * it on and off. create_service builds the service on the same core, resolves its name as a
 * service name and enters it in the in-process graph registry under that name and ServiceT's type.
 * The templated parameter helpers all go through the ParameterValue and Parameter overloads.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/callback_group.hpp"
#include "rclcpp/clock.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/node_interfaces/node_parameters_interface.hpp"
#include "rclcpp/node_options.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/time.hpp"
#include "rclcpp_lifecycle/lifecycle_publisher.hpp"
#include "rclcpp_lifecycle/managed_entity.hpp"
#include "rclcpp_lifecycle/node_interfaces/lifecycle_node_interface.hpp"
#include "rclcpp_lifecycle/state.hpp"
#include "rcutils/macros.h"
#include "rmw/qos_profiles.h"
#include "ros2_standin/detail/graph.hpp"
#include "ros2_standin/detail/node_core.hpp"

namespace rclcpp_lifecycle {

// A node with the managed lifecycle: unconfigured, inactive, active, finalized. The
// transition methods run the matching callback on the calling thread; a callback
// that throws a std::exception counts as ERROR and leads through on_error.
class LifecycleNode : public node_interfaces::LifecycleNodeInterface, public std::enable_shared_from_this<LifecycleNode> {
 public:
  // Supplies the SharedPtr, UniquePtr and related aliases and the make_shared helper; because the
  // class derives from enable_shared_from_this, shared_from_this only works on a node already
  // owned by a shared_ptr.
  RCLCPP_SMART_PTR_DEFINITIONS(LifecycleNode)

  // Throws rclcpp::exceptions::RCLError when rclcpp::init has not been called.
  explicit LifecycleNode(const std::string& node_name, const rclcpp::NodeOptions& options = rclcpp::NodeOptions(),
                         bool enable_communication_interface = true);
  LifecycleNode(const std::string& node_name, const std::string& namespace_,
                const rclcpp::NodeOptions& options = rclcpp::NodeOptions(), bool enable_communication_interface = true);
  // Declared here and defined out of line because Impl is incomplete in this header, and the
  // unique_ptr destructor needs the complete type.
  ~LifecycleNode() override;
  // impl_ is uniquely owned, so the node can be neither copied nor copy-assigned.
  LifecycleNode(const LifecycleNode&) = delete;
  LifecycleNode& operator=(const LifecycleNode&) = delete;

  const char* get_name() const;
  const char* get_namespace() const;
  const char* get_fully_qualified_name() const;
  rclcpp::Logger get_logger() const;

  template <typename MessageT, typename AllocatorT = std::allocator<void>>
  std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<MessageT, AllocatorT>> create_publisher(
      const std::string& topic_name, const rclcpp::QoS& qos,
      const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options =
          rclcpp::PublisherOptionsWithAllocator<AllocatorT>());

  template <typename ServiceT, typename CallbackT>
  typename rclcpp::Service<ServiceT>::SharedPtr create_service(
      const std::string& service_name, CallbackT&& callback,
      const rmw_qos_profile_t& qos_profile = rmw_qos_profile_services_default,
      rclcpp::CallbackGroup::SharedPtr group = nullptr);

  // Typed by the default (or by the override from NodeOptions, which must have the
  // same type). Throws ParameterAlreadyDeclaredException, InvalidParameterTypeException
  // or InvalidParameterValueException.
  const rclcpp::ParameterValue& declare_parameter(
      const std::string& name, const rclcpp::ParameterValue& default_value,
      const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
          rcl_interfaces::msg::ParameterDescriptor(),
      bool ignore_override = false);

  template <typename ParameterT>
  auto declare_parameter(const std::string& name, const ParameterT& default_value,
                         const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor =
                             rcl_interfaces::msg::ParameterDescriptor(),
                         bool ignore_override = false) {
    try {
      // Wraps the default in a ParameterValue and declares it through the overload above, then
      // reads the stored value back as ParameterT; the return type is whatever get<ParameterT>()
      // yields.
      return this->declare_parameter(name, rclcpp::ParameterValue(default_value), parameter_descriptor,
                                     ignore_override)
          .template get<ParameterT>();
    } catch (const rclcpp::ParameterTypeException& ex) {
      // The declaration has already succeeded when get throws, so after this exception the
      // parameter stays declared with its stored value; the type error is rethrown under the
      // parameter's name.
      throw rclcpp::exceptions::InvalidParameterTypeException(name, ex.what());
    }
  }

  void undeclare_parameter(const std::string& name);
  bool has_parameter(const std::string& name) const;

  // Throws ParameterNotDeclaredException for an undeclared name (unless undeclared
  // parameters are allowed); type, read-only and range failures come back in the result.
  rcl_interfaces::msg::SetParametersResult set_parameter(const rclcpp::Parameter& parameter);
  // Takes the parameters one after another and returns one result per parameter, in the same
  // order.
  std::vector<rcl_interfaces::msg::SetParametersResult> set_parameters(
      const std::vector<rclcpp::Parameter>& parameters);
  // Returns a single result for the whole batch, unlike set_parameters.
  rcl_interfaces::msg::SetParametersResult set_parameters_atomically(
      const std::vector<rclcpp::Parameter>& parameters);

  // Throws ParameterNotDeclaredException for an undeclared name.
  rclcpp::Parameter get_parameter(const std::string& name) const;
  // The non-throwing lookup: it reports a miss through the bool instead of raising
  // ParameterNotDeclaredException.
  bool get_parameter(const std::string& name, rclcpp::Parameter& parameter) const;

  template <typename ParameterT>
  bool get_parameter(const std::string& name, ParameterT& parameter) const {
    rclcpp::Parameter found;
    // Uses the non-throwing overload, so an undeclared name gives false here.
    const bool result = get_parameter(name, found);
    // On a miss the output is left untouched; a stored value that cannot be read as ParameterT
    // throws from get_value instead of returning false.
    if (result) parameter = found.get_value<ParameterT>();
    return result;
  }

  template <typename ParameterT>
  bool get_parameter_or(const std::string& name, ParameterT& parameter, const ParameterT& alternative_value) const {
    const bool got = get_parameter(name, parameter);
    // On a miss the output takes the alternative value, but the return stays false, so a caller
    // can tell a fallback from a stored value.
    if (!got) parameter = alternative_value;
    return got;
  }

  std::vector<rclcpp::Parameter> get_parameters(const std::vector<std::string>& names) const;

  using OnSetParametersCallbackHandle = rclcpp::node_interfaces::OnSetParametersCallbackHandle;
  using OnParametersSetCallbackType = OnSetParametersCallbackHandle::OnSetParametersCallbackType;

  // Consulted before every declaration and change; the handle must be kept.
  RCUTILS_WARN_UNUSED
  OnSetParametersCallbackHandle::SharedPtr add_on_set_parameters_callback(OnParametersSetCallbackType callback);
  // Takes the raw pointer of a handle returned by add_on_set_parameters_callback.
  void remove_on_set_parameters_callback(const OnSetParametersCallbackHandle* const handler);

  rclcpp::Clock::SharedPtr get_clock();
  rclcpp::Clock::ConstSharedPtr get_clock() const;
  rclcpp::Time now() const;

  rclcpp::node_interfaces::NodeBaseInterface::SharedPtr get_node_base_interface();

  const State& get_current_state();

  const State& trigger_transition(uint8_t transition_id);
  const State& trigger_transition(uint8_t transition_id, LifecycleNodeInterface::CallbackReturn& cb_return_code);

  // Each named transition comes in two forms; the second also reports the callback's return code
  // through the out parameter.
  const State& configure();
  const State& configure(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& cleanup();
  const State& cleanup(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& activate();
  const State& activate(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& deactivate();
  const State& deactivate(LifecycleNodeInterface::CallbackReturn& cb_return_code);
  const State& shutdown();
  const State& shutdown(LifecycleNodeInterface::CallbackReturn& cb_return_code);

  // Activate and deactivate the managed entities (the lifecycle publishers).
  CallbackReturn on_activate(const State& previous_state) override;
  CallbackReturn on_deactivate(const State& previous_state) override;

  // Each register function stores the callback for one transition; all six take the same
  // signature, receiving the state being left and returning a CallbackReturn.
  bool register_on_configure(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);
  bool register_on_cleanup(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);
  bool register_on_shutdown(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);
  bool register_on_activate(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);
  bool register_on_deactivate(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);
  bool register_on_error(std::function<LifecycleNodeInterface::CallbackReturn(const State&)> fcn);

  // Takes a weak reference, so the caller keeps ownership; create_publisher passes each new
  // publisher here.
  void add_managed_entity(std::weak_ptr<rclcpp_lifecycle::ManagedEntityInterface> managed_entity);

 private:
  struct Impl;

  // The NodeBaseInterface implementation that create_publisher and create_service build on; it
  // also supplies service name resolution.
  std::shared_ptr<ros2_standin::detail::NodeCore> standin_core() const;

  std::unique_ptr<Impl> impl_;
};

// Builds the publisher on this node and returns it shared; the caller owns it, while the node only
// gets the weak reference passed to add_managed_entity.
template <typename MessageT, typename AllocatorT>
std::shared_ptr<rclcpp_lifecycle::LifecyclePublisher<MessageT, AllocatorT>> LifecycleNode::create_publisher(
    const std::string& topic_name, const rclcpp::QoS& qos,
    const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options) {
  // standin_core() returns a temporary shared_ptr, so the publisher gets only a raw pointer to the
  // core, and the core must be kept alive by its other owners for as long as the publisher uses
  // it.
  auto publisher = std::make_shared<rclcpp_lifecycle::LifecyclePublisher<MessageT, AllocatorT>>(
      standin_core().get(), topic_name, qos, options);
  // Registration lets the node's on_activate and on_deactivate reach this publisher; publish drops
  // messages while it is not activated.
  add_managed_entity(publisher);
  return publisher;
}

// The callback group argument is discarded, so the service belongs to no group.
template <typename ServiceT, typename CallbackT>
typename rclcpp::Service<ServiceT>::SharedPtr LifecycleNode::create_service(const std::string& service_name,
                                                                           CallbackT&& callback,
                                                                           const rmw_qos_profile_t& qos_profile,
                                                                           rclcpp::CallbackGroup::SharedPtr group) {
  (void)group;
  rclcpp::AnyServiceCallback<ServiceT> any_callback;
  // The callback is forwarded into AnyServiceCallback, which accepts the service callback
  // signatures rclcpp supports.
  any_callback.set(std::forward<CallbackT>(callback));
  auto core = standin_core();
  // The name is resolved with is_service set, so a private name such as "~/start_sensor" expands
  // under the node's fully qualified name; the service holds the core by shared_ptr.
  auto service = std::make_shared<rclcpp::Service<ServiceT>>(
      core, core->resolve_topic_or_service_name(service_name, true), std::move(any_callback), qos_profile);
  // Registered under the resolved name and ServiceT's type, which is what find_service matches
  // when callService looks the service up.
  ros2_standin::detail::register_service(service->get_service_name(), typeid(ServiceT), service);
  return service;
}

}  // namespace rclcpp_lifecycle
