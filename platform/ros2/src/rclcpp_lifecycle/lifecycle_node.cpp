/*
 * Runs a managed node through the lifecycle state machine: unconfigured, inactive, active and
 * finalized, with a transitional state for each step and one for error processing. A rule table
 * maps each transition and starting state to a transitional state and to the states reached on
 * success and on failure. trigger_transition looks up a rule and enters the transitional state
 * under a mutex. It then runs the callback registered for that state and moves on by its return
 * code. The node also forwards parameter calls, passes activation to managed entities and can
 * expose change_state and get_state services.
 */
#include "rclcpp_lifecycle/lifecycle_node.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rclcpp/logging.hpp"
#include "ros2_standin/node_parameters.hpp"

namespace rclcpp_lifecycle {

namespace {

using CallbackReturn = node_interfaces::LifecycleNodeInterface::CallbackReturn;
using StateMsg = lifecycle_msgs::msg::State;
using TransitionMsg = lifecycle_msgs::msg::Transition;

// The states are immutable and live for the whole process, so get_current_state can
// hand out references while another thread changes the state.
const State& state_of(uint8_t id) {
  // Built once on first use; at throws std::out_of_range for an id not in this table.
  static const std::map<uint8_t, State> states = {
      {StateMsg::PRIMARY_STATE_UNKNOWN, State(StateMsg::PRIMARY_STATE_UNKNOWN, "unknown")},
      {StateMsg::PRIMARY_STATE_UNCONFIGURED, State(StateMsg::PRIMARY_STATE_UNCONFIGURED, "unconfigured")},
      {StateMsg::PRIMARY_STATE_INACTIVE, State(StateMsg::PRIMARY_STATE_INACTIVE, "inactive")},
      {StateMsg::PRIMARY_STATE_ACTIVE, State(StateMsg::PRIMARY_STATE_ACTIVE, "active")},
      {StateMsg::PRIMARY_STATE_FINALIZED, State(StateMsg::PRIMARY_STATE_FINALIZED, "finalized")},
      {StateMsg::TRANSITION_STATE_CONFIGURING, State(StateMsg::TRANSITION_STATE_CONFIGURING, "configuring")},
      {StateMsg::TRANSITION_STATE_CLEANINGUP, State(StateMsg::TRANSITION_STATE_CLEANINGUP, "cleaningup")},
      {StateMsg::TRANSITION_STATE_SHUTTINGDOWN, State(StateMsg::TRANSITION_STATE_SHUTTINGDOWN, "shuttingdown")},
      {StateMsg::TRANSITION_STATE_ACTIVATING, State(StateMsg::TRANSITION_STATE_ACTIVATING, "activating")},
      {StateMsg::TRANSITION_STATE_DEACTIVATING, State(StateMsg::TRANSITION_STATE_DEACTIVATING, "deactivating")},
      {StateMsg::TRANSITION_STATE_ERRORPROCESSING,
       State(StateMsg::TRANSITION_STATE_ERRORPROCESSING, "errorprocessing")},
  };
  return states.at(id);
}

// One legal step: a transition id accepted from start, the transitional state it passes through,
// and the primary state reached when the callback returns SUCCESS or FAILURE.
struct TransitionRule {
  uint8_t transition;
  const char* label;
  uint8_t start;
  uint8_t transitional;
  uint8_t on_success;
  uint8_t on_failure;
};

// No rule starts from a transitional state or from finalized, so requests made there are refused.
// Shutdown has one row per primary state it can leave, all labelled "shutdown" and all ending in
// finalized whatever the callback returns.
constexpr TransitionRule kRules[] = {
    {TransitionMsg::TRANSITION_CONFIGURE, "configure", StateMsg::PRIMARY_STATE_UNCONFIGURED,
     StateMsg::TRANSITION_STATE_CONFIGURING, StateMsg::PRIMARY_STATE_INACTIVE, StateMsg::PRIMARY_STATE_UNCONFIGURED},
    {TransitionMsg::TRANSITION_CLEANUP, "cleanup", StateMsg::PRIMARY_STATE_INACTIVE,
     StateMsg::TRANSITION_STATE_CLEANINGUP, StateMsg::PRIMARY_STATE_UNCONFIGURED, StateMsg::PRIMARY_STATE_INACTIVE},
    {TransitionMsg::TRANSITION_ACTIVATE, "activate", StateMsg::PRIMARY_STATE_INACTIVE,
     StateMsg::TRANSITION_STATE_ACTIVATING, StateMsg::PRIMARY_STATE_ACTIVE, StateMsg::PRIMARY_STATE_INACTIVE},
    {TransitionMsg::TRANSITION_DEACTIVATE, "deactivate", StateMsg::PRIMARY_STATE_ACTIVE,
     StateMsg::TRANSITION_STATE_DEACTIVATING, StateMsg::PRIMARY_STATE_INACTIVE, StateMsg::PRIMARY_STATE_ACTIVE},
    {TransitionMsg::TRANSITION_UNCONFIGURED_SHUTDOWN, "shutdown", StateMsg::PRIMARY_STATE_UNCONFIGURED,
     StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::PRIMARY_STATE_FINALIZED, StateMsg::PRIMARY_STATE_FINALIZED},
    {TransitionMsg::TRANSITION_INACTIVE_SHUTDOWN, "shutdown", StateMsg::PRIMARY_STATE_INACTIVE,
     StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::PRIMARY_STATE_FINALIZED, StateMsg::PRIMARY_STATE_FINALIZED},
    {TransitionMsg::TRANSITION_ACTIVE_SHUTDOWN, "shutdown", StateMsg::PRIMARY_STATE_ACTIVE,
     StateMsg::TRANSITION_STATE_SHUTTINGDOWN, StateMsg::PRIMARY_STATE_FINALIZED, StateMsg::PRIMARY_STATE_FINALIZED},
};

// Linear scan; returns null when the transition is not allowed from start.
const TransitionRule* rule_for(uint8_t transition, uint8_t start) {
  for (const auto& rule : kRules) {
    if (rule.transition == transition && rule.start == start) return &rule;
  }
  return nullptr;
}

// Lets a label alone pick the transition; "shutdown" resolves to whichever shutdown row matches
// the current state.
const TransitionRule* rule_for(const std::string& label, uint8_t start) {
  for (const auto& rule : kRules) {
    if (label == rule.label && rule.start == start) return &rule;
  }
  return nullptr;
}

std::shared_ptr<ros2_standin::detail::NodeCore> make_core(const std::string& node_name, const std::string& namespace_,
                                                          const rclcpp::NodeOptions& options) {
  const auto context = options.context();
  // A null or invalid context throws RCLError before any node core is built.
  if (!context || !context->is_valid()) {
    throw rclcpp::exceptions::RCLError("failed to create node '" + node_name +
                                       "': the context is not valid, either rclcpp::init() was not called or "
                                       "rclcpp::shutdown() was called");
  }
  return std::make_shared<ros2_standin::detail::NodeCore>(node_name, namespace_, context);
}

}  // namespace

// Private state: the node core, parameter store, clock and logger, the transition callbacks keyed
// by transitional state, and the managed entities.
struct LifecycleNode::Impl {
  Impl(std::shared_ptr<ros2_standin::detail::NodeCore> node_core, const rclcpp::NodeOptions& options)
      : core(std::move(node_core)), parameters(core, options), logger(rclcpp::get_logger(core->logger_name())) {}

  // The callback is copied under the lock and called without it, so it may register callbacks
  // itself. A missing or empty callback counts as SUCCESS, and a thrown exception is logged and
  // becomes ERROR.
  CallbackReturn execute(uint8_t transitional_state, const State& previous_state) {
    std::function<CallbackReturn(const State&)> callback;
    {
      std::lock_guard<std::recursive_mutex> lock(transition_mutex);
      const auto it = callbacks.find(transitional_state);
      if (it == callbacks.end() || !it->second) return CallbackReturn::SUCCESS;
      callback = it->second;
    }
    try {
      return callback(previous_state);
    } catch (const std::exception& e) {
      RCLCPP_ERROR(logger, "Caught exception in callback for transition %d", transitional_state);
      RCLCPP_ERROR(logger, "Original error: %s", e.what());
      return CallbackReturn::ERROR;
    }
  }

  // Replaces any earlier callback for the same transitional state and always reports true.
  bool set_callback(uint8_t transitional_state, std::function<CallbackReturn(const State&)> fcn) {
    std::lock_guard<std::recursive_mutex> lock(transition_mutex);
    callbacks[transitional_state] = std::move(fcn);
    return true;
  }

  const std::shared_ptr<ros2_standin::detail::NodeCore> core;
  ros2_standin::detail::NodeParameters parameters;
  // A ROS-time clock, so now() follows the process-wide override while one is set.
  const rclcpp::Clock::SharedPtr clock = std::make_shared<rclcpp::Clock>(RCL_ROS_TIME);
  const rclcpp::Logger logger;

  std::recursive_mutex transition_mutex;
  // Always points at one of the static State objects, so readers can load it without the mutex.
  std::atomic<const State*> current{&state_of(StateMsg::PRIMARY_STATE_UNCONFIGURED)};
  std::map<uint8_t, std::function<CallbackReturn(const State&)>> callbacks;

  std::mutex entities_mutex;
  // Held weakly; expired entries are skipped but never removed.
  std::vector<std::weak_ptr<ManagedEntityInterface>> entities;

  rclcpp::Service<lifecycle_msgs::srv::ChangeState>::SharedPtr change_state_service;
  rclcpp::Service<lifecycle_msgs::srv::GetState>::SharedPtr get_state_service;
};

LifecycleNode::LifecycleNode(const std::string& node_name, const rclcpp::NodeOptions& options,
                             bool enable_communication_interface)
    : LifecycleNode(node_name, "", options, enable_communication_interface) {}

LifecycleNode::LifecycleNode(const std::string& node_name, const std::string& namespace_,
                             const rclcpp::NodeOptions& options, bool enable_communication_interface)
    : impl_(std::make_unique<Impl>(make_core(node_name, namespace_, options), options)) {
  // use_sim_time is declared first, with a default of false.
  impl_->parameters.declare("use_sim_time", rclcpp::ParameterValue(false), rcl_interfaces::msg::ParameterDescriptor(),
                            false);
  if (options.automatically_declare_parameters_from_overrides()) impl_->parameters.declare_overrides();

  // Through lambdas, so that the overrides of a derived node are called.
  register_on_configure([this](const State& state) { return on_configure(state); });
  register_on_cleanup([this](const State& state) { return on_cleanup(state); });
  register_on_shutdown([this](const State& state) { return on_shutdown(state); });
  register_on_activate([this](const State& state) { return on_activate(state); });
  register_on_deactivate([this](const State& state) { return on_deactivate(state); });
  register_on_error([this](const State& state) { return on_error(state); });

  if (enable_communication_interface) {
    impl_->change_state_service = create_service<lifecycle_msgs::srv::ChangeState>(
        "~/change_state", [this](std::shared_ptr<lifecycle_msgs::srv::ChangeState::Request> request,
                                 std::shared_ptr<lifecycle_msgs::srv::ChangeState::Response> response) {
          uint8_t transition = request->transition.id;
          // A request with the create id and a non-empty label is resolved by label from the
          // current state; a label with no rule from that state answers failure without touching
          // the state.
          if (transition == TransitionMsg::TRANSITION_CREATE && !request->transition.label.empty()) {
            const auto* rule = rule_for(request->transition.label, get_current_state().id());
            if (rule == nullptr) {
              response->success = false;
              return;
            }
            transition = rule->transition;
          }
          // Starts as ERROR because a refused transition leaves the code as it is, so a refused
          // request answers false.
          auto result = CallbackReturn::ERROR;
          trigger_transition(transition, result);
          response->success = result == CallbackReturn::SUCCESS;
        });
    impl_->get_state_service = create_service<lifecycle_msgs::srv::GetState>(
        "~/get_state", [this](std::shared_ptr<lifecycle_msgs::srv::GetState::Request>,
                              std::shared_ptr<lifecycle_msgs::srv::GetState::Response> response) {
          const auto& state = get_current_state();
          response->current_state.id = state.id();
          response->current_state.label = state.label();
        });
  }
}

LifecycleNode::~LifecycleNode() = default;

const char* LifecycleNode::get_name() const { return impl_->core->get_name(); }
const char* LifecycleNode::get_namespace() const { return impl_->core->get_namespace(); }
const char* LifecycleNode::get_fully_qualified_name() const { return impl_->core->get_fully_qualified_name(); }
rclcpp::Logger LifecycleNode::get_logger() const { return impl_->logger; }

const rclcpp::ParameterValue& LifecycleNode::declare_parameter(
    const std::string& name, const rclcpp::ParameterValue& default_value,
    const rcl_interfaces::msg::ParameterDescriptor& parameter_descriptor, bool ignore_override) {
  return impl_->parameters.declare(name, default_value, parameter_descriptor, ignore_override);
}

void LifecycleNode::undeclare_parameter(const std::string& name) { impl_->parameters.undeclare(name); }

bool LifecycleNode::has_parameter(const std::string& name) const { return impl_->parameters.has(name); }

rcl_interfaces::msg::SetParametersResult LifecycleNode::set_parameter(const rclcpp::Parameter& parameter) {
  return impl_->parameters.set_atomically({parameter});
}

std::vector<rcl_interfaces::msg::SetParametersResult> LifecycleNode::set_parameters(
    const std::vector<rclcpp::Parameter>& parameters) {
  std::vector<rcl_interfaces::msg::SetParametersResult> results;
  results.reserve(parameters.size());
  // Each parameter is set in its own call, so one rejection does not stop the others; results keep
  // the input order.
  for (const auto& parameter : parameters) results.push_back(impl_->parameters.set_atomically({parameter}));
  return results;
}

rcl_interfaces::msg::SetParametersResult LifecycleNode::set_parameters_atomically(
    const std::vector<rclcpp::Parameter>& parameters) {
  // All parameters go to the store in one call and share a single result.
  return impl_->parameters.set_atomically(parameters);
}

rclcpp::Parameter LifecycleNode::get_parameter(const std::string& name) const { return impl_->parameters.get(name); }

bool LifecycleNode::get_parameter(const std::string& name, rclcpp::Parameter& parameter) const {
  return impl_->parameters.get(name, parameter);
}

std::vector<rclcpp::Parameter> LifecycleNode::get_parameters(const std::vector<std::string>& names) const {
  std::vector<rclcpp::Parameter> parameters;
  // Results follow the order of names.
  for (const auto& name : names) parameters.push_back(impl_->parameters.get(name));
  return parameters;
}

LifecycleNode::OnSetParametersCallbackHandle::SharedPtr LifecycleNode::add_on_set_parameters_callback(
    OnParametersSetCallbackType callback) {
  return impl_->parameters.add_on_set_callback(std::move(callback));
}

void LifecycleNode::remove_on_set_parameters_callback(const OnSetParametersCallbackHandle* const handler) {
  impl_->parameters.remove_on_set_callback(handler);
}

rclcpp::Clock::SharedPtr LifecycleNode::get_clock() { return impl_->clock; }
rclcpp::Clock::ConstSharedPtr LifecycleNode::get_clock() const { return impl_->clock; }
rclcpp::Time LifecycleNode::now() const { return impl_->clock->now(); }

rclcpp::node_interfaces::NodeBaseInterface::SharedPtr LifecycleNode::get_node_base_interface() { return impl_->core; }

std::shared_ptr<ros2_standin::detail::NodeCore> LifecycleNode::standin_core() const { return impl_->core; }

// Read without the mutex; while a transition runs, this returns its transitional state.
const State& LifecycleNode::get_current_state() { return *impl_->current.load(); }

const State& LifecycleNode::trigger_transition(uint8_t transition_id) {
  // Callers of this overload do not see the callback's return code.
  auto ignored = CallbackReturn::SUCCESS;
  return trigger_transition(transition_id, ignored);
}

// A transition requested while another one runs (from one of its callbacks or from
// another thread) finds the node in a transition state and is refused, as in rclcpp.
const State& LifecycleNode::trigger_transition(uint8_t transition_id, CallbackReturn& cb_return_code) {
  const TransitionRule* rule = nullptr;
  const State* start = nullptr;
  {
    // The check and the move into the transitional state happen under one lock, so two callers
    // cannot both start a transition from the same state.
    std::lock_guard<std::recursive_mutex> lock(impl_->transition_mutex);
    start = impl_->current.load();
    rule = rule_for(transition_id, start->id());
    if (rule == nullptr) {
      RCLCPP_ERROR(impl_->logger, "Unable to start transition %u from current state %s: Transition is not registered.",
                   static_cast<unsigned>(transition_id), start->label().c_str());
      // cb_return_code is left untouched here.
      return *start;
    }
    impl_->current = &state_of(rule->transitional);
  }
  // Runs with the lock released; the callback gets the state the transition started from.
  cb_return_code = impl_->execute(rule->transitional, *start);
  if (cb_return_code == CallbackReturn::SUCCESS) {
    impl_->current = &state_of(rule->on_success);
  } else if (cb_return_code == CallbackReturn::FAILURE) {
    impl_->current = &state_of(rule->on_failure);
  } else {
    // Any return other than SUCCESS or FAILURE goes through error processing. The on_error
    // callback gets the original start state; SUCCESS then leads to unconfigured and anything else
    // to finalized. E.g. activate from inactive returning ERROR ends in unconfigured if on_error
    // returns SUCCESS.
    impl_->current = &state_of(StateMsg::TRANSITION_STATE_ERRORPROCESSING);
    RCLCPP_WARN(impl_->logger, "Error occurred while doing error handling.");
    const auto error_return = impl_->execute(StateMsg::TRANSITION_STATE_ERRORPROCESSING, *start);
    impl_->current = &state_of(error_return == CallbackReturn::SUCCESS ? StateMsg::PRIMARY_STATE_UNCONFIGURED
                                                                       : StateMsg::PRIMARY_STATE_FINALIZED);
  }
  return *impl_->current.load();
}

// Each named transition passes its id to trigger_transition; the overloads without a code discard
// the callback result.
const State& LifecycleNode::configure() { return trigger_transition(TransitionMsg::TRANSITION_CONFIGURE); }
const State& LifecycleNode::configure(CallbackReturn& cb_return_code) {
  return trigger_transition(TransitionMsg::TRANSITION_CONFIGURE, cb_return_code);
}
const State& LifecycleNode::cleanup() { return trigger_transition(TransitionMsg::TRANSITION_CLEANUP); }
const State& LifecycleNode::cleanup(CallbackReturn& cb_return_code) {
  return trigger_transition(TransitionMsg::TRANSITION_CLEANUP, cb_return_code);
}
const State& LifecycleNode::activate() { return trigger_transition(TransitionMsg::TRANSITION_ACTIVATE); }
const State& LifecycleNode::activate(CallbackReturn& cb_return_code) {
  return trigger_transition(TransitionMsg::TRANSITION_ACTIVATE, cb_return_code);
}
const State& LifecycleNode::deactivate() { return trigger_transition(TransitionMsg::TRANSITION_DEACTIVATE); }
const State& LifecycleNode::deactivate(CallbackReturn& cb_return_code) {
  return trigger_transition(TransitionMsg::TRANSITION_DEACTIVATE, cb_return_code);
}

const State& LifecycleNode::shutdown() {
  auto ignored = CallbackReturn::SUCCESS;
  return shutdown(ignored);
}

// From a finalized or transition state there is no shutdown; the state is returned as is.
const State& LifecycleNode::shutdown(CallbackReturn& cb_return_code) {
  // Looking up the rule and triggering it are separate steps. If another thread changes the state
  // in between, the chosen shutdown id no longer matches and trigger_transition refuses it.
  const auto* rule = rule_for("shutdown", get_current_state().id());
  if (rule == nullptr) return get_current_state();
  return trigger_transition(rule->transition, cb_return_code);
}

LifecycleNode::CallbackReturn LifecycleNode::on_activate(const State&) {
  // entities_mutex is held while each live entity is notified, so add_managed_entity must not be
  // called from an entity's hook. The result is SUCCESS whatever the entities do.
  std::lock_guard<std::mutex> lock(impl_->entities_mutex);
  for (const auto& weak : impl_->entities) {
    if (const auto entity = weak.lock()) entity->on_activate();
  }
  return CallbackReturn::SUCCESS;
}

LifecycleNode::CallbackReturn LifecycleNode::on_deactivate(const State&) {
  std::lock_guard<std::mutex> lock(impl_->entities_mutex);
  for (const auto& weak : impl_->entities) {
    if (const auto entity = weak.lock()) entity->on_deactivate();
  }
  return CallbackReturn::SUCCESS;
}

// Each register_on_ method stores the callback for the transitional state its transition passes
// through, replacing the one set in the constructor.
bool LifecycleNode::register_on_configure(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_CONFIGURING, std::move(fcn));
}
bool LifecycleNode::register_on_cleanup(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_CLEANINGUP, std::move(fcn));
}
bool LifecycleNode::register_on_shutdown(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_SHUTTINGDOWN, std::move(fcn));
}
bool LifecycleNode::register_on_activate(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_ACTIVATING, std::move(fcn));
}
bool LifecycleNode::register_on_deactivate(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_DEACTIVATING, std::move(fcn));
}
bool LifecycleNode::register_on_error(std::function<CallbackReturn(const State&)> fcn) {
  return impl_->set_callback(StateMsg::TRANSITION_STATE_ERRORPROCESSING, std::move(fcn));
}

// Appends without checking for duplicates and keeps only a weak reference.
void LifecycleNode::add_managed_entity(std::weak_ptr<rclcpp_lifecycle::ManagedEntityInterface> managed_entity) {
  std::lock_guard<std::mutex> lock(impl_->entities_mutex);
  impl_->entities.push_back(std::move(managed_entity));
}

}  // namespace rclcpp_lifecycle
