/*
 * Implements a node's parameter store: declarations, atomic batches of changes, on-set callbacks
 * and parameter events. Each change first passes a type check against the stored descriptor and
 * that descriptor's first numeric range, then the registered callbacks, and only then is written
 * into the map under the recursive mutex. A flag set while callbacks run makes any nested mutation
 * throw. Successful declarations and batch sets are published to the parameter events topic after
 * the lock is released, stamped with the node's fully qualified name.
 */
#include "ros2_standin/node_parameters.hpp"

#include <cmath>
#include <cstdlib>

#include "rclcpp/exceptions.hpp"
#include "ros2_standin/detail/graph.hpp"

namespace ros2_standin::detail {

namespace {

using rcl_interfaces::msg::ParameterDescriptor;
using rcl_interfaces::msg::SetParametersResult;

SetParametersResult success() {
  SetParametersResult result;
  result.successful = true;
  return result;
}

SetParametersResult failure(const std::string& reason) {
  SetParametersResult result;
  result.successful = false;
  result.reason = reason;
  return result;
}

// check_value's type-mismatch reason starts with this text, and declare uses that prefix to pick
// which exception to throw.
constexpr char kWrongType[] = "Wrong parameter type";

// Only the first range of each kind is used, and a value equal to to_value passes the step test
// even when it is off the grid. Example: from 0, to 10, step 3 accepts 9 and 10 but rejects 7,
// since 7 % 3 is 1.
SetParametersResult check_range(const rclcpp::Parameter& parameter, const ParameterDescriptor& descriptor) {
  const auto& name = parameter.get_name();
  if (parameter.get_type() == rclcpp::PARAMETER_INTEGER && !descriptor.integer_range.empty()) {
    const auto& range = descriptor.integer_range.front();
    const int64_t value = parameter.as_int();
    const bool outside = value < range.from_value || value > range.to_value;
    const bool off_step = range.step != 0 && value != range.to_value &&
                          static_cast<uint64_t>(value - range.from_value) % range.step != 0;
    if (outside || off_step) return failure("Parameter {" + name + "} doesn't comply with integer range.");
  }
  if (parameter.get_type() == rclcpp::PARAMETER_DOUBLE && !descriptor.floating_point_range.empty()) {
    const auto& range = descriptor.floating_point_range.front();
    const double value = parameter.as_double();
    const bool outside = value < range.from_value || value > range.to_value;
    bool off_step = false;
    if (range.step != 0.0 && value != range.to_value) {
      const double steps = (value - range.from_value) / range.step;
      // Steps are compared with a tolerance: with from 0.0 and step 0.25, the value 0.5 gives 2
      // steps and passes, while 0.3 gives 1.2 and fails.
      off_step = std::fabs(steps - std::round(steps)) > 1e-6;
    }
    if (outside || off_step) return failure("Parameter {" + name + "} doesn't comply with floating point range.");
  }
  return success();
}

SetParametersResult check_value(const rclcpp::Parameter& parameter, const ParameterDescriptor& descriptor) {
  // Dynamically typed parameters accept any type and still get the range check for the type they
  // carry.
  if (!descriptor.dynamic_typing && parameter.get_type() != descriptor.type) {
    return failure(std::string(kWrongType) + ", parameter {" + parameter.get_name() + "} is of type {" +
                   rclcpp::to_string(static_cast<rclcpp::ParameterType>(descriptor.type)) + "}, setting it to {" +
                   parameter.get_type_name() + "} is not allowed.");
  }
  return check_range(parameter, descriptor);
}

ParameterDescriptor dynamic_descriptor(const std::string& name) {
  ParameterDescriptor descriptor;
  descriptor.name = name;
  descriptor.dynamic_typing = true;
  return descriptor;
}

}  // namespace

// A later override with the same name replaces an earlier one.
NodeParameters::NodeParameters(std::shared_ptr<NodeCore> node, const rclcpp::NodeOptions& options)
    : node_(std::move(node)),
      allow_undeclared_(options.allow_undeclared_parameters()),
      publish_events_(options.start_parameter_event_publisher()) {
  for (const auto& parameter : options.parameter_overrides()) {
    overrides_[parameter.get_name()] = parameter.get_parameter_value();
  }
}

// The recursive mutex would let a callback re-enter on its own thread, so this flag is what stops
// nested changes.
void NodeParameters::guard_mutation() const {
  if (in_on_set_callback_) {
    throw rclcpp::exceptions::ParameterModifiedInCallbackException(
        "cannot set or declare a parameter, or change the callback from within set callback");
  }
}

const rclcpp::ParameterValue& NodeParameters::declare(const std::string& name,
                                                      const rclcpp::ParameterValue& default_value,
                                                      ParameterDescriptor descriptor, bool ignore_override) {
  ParameterEvent event;
  const rclcpp::ParameterValue* declared = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    guard_mutation();
    if (name.empty()) throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
    if (parameters_.count(name) != 0) {
      throw rclcpp::exceptions::ParameterAlreadyDeclaredException("parameter '" + name +
                                                                  "' has already been declared");
    }
    descriptor.name = name;
    if (!descriptor.dynamic_typing) {
      if (default_value.get_type() == rclcpp::PARAMETER_NOT_SET) {
        throw rclcpp::exceptions::InvalidParameterTypeException(
            name, "cannot declare a statically typed parameter with an uninitialized value");
      }
      // A statically typed parameter takes its type from the default. An override of another type
      // then fails with the wrong-type reason and throws InvalidParameterTypeException, as with
      // default 5 and override "abc".
      descriptor.type = default_value.get_type();
    }
    const auto override_value = overrides_.find(name);
    const rclcpp::Parameter parameter(
        name, !ignore_override && override_value != overrides_.end() ? override_value->second : default_value);

    auto result = check_value(parameter, descriptor);
    // Callbacks are asked only after the value itself passes, so they never see a value that the
    // checks would reject.
    if (result.successful) result = run_on_set_callbacks({parameter});
    if (!result.successful) {
      if (result.reason.rfind(kWrongType, 0) == 0) {
        throw rclcpp::exceptions::InvalidParameterTypeException(name, result.reason);
      }
      throw rclcpp::exceptions::InvalidParameterValueException("parameter '" + name +
                                                               "' could not be set: " + result.reason);
    }
    declared = &(parameters_[name] = Info{parameter.get_parameter_value(), descriptor}).value;
    event.new_parameters.push_back(parameter);
  }
  // Published after the lock scope ends, so parameter event sinks run without mutex_ held.
  publish(event);
  return *declared;
}

void NodeParameters::declare_overrides() {
  for (const auto& [name, value] : overrides_) {
    // has and declare lock separately; each undeclared override becomes a dynamically typed
    // parameter holding its override value.
    if (!has(name)) declare(name, value, dynamic_descriptor(name), false);
  }
}

// Only declared, writable, dynamically typed parameters can be removed; anything else throws
// rather than returning a result.
void NodeParameters::undeclare(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  guard_mutation();
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) {
    throw rclcpp::exceptions::ParameterNotDeclaredException("cannot undeclare parameter '" + name +
                                                            "' which has not yet been declared");
  }
  if (it->second.descriptor.read_only) {
    throw rclcpp::exceptions::ParameterImmutableException("cannot undeclare parameter '" + name +
                                                          "' because it is read-only");
  }
  if (!it->second.descriptor.dynamic_typing) {
    throw rclcpp::exceptions::InvalidParameterTypeException(name, "cannot undeclare an statically typed parameter");
  }
  parameters_.erase(it);
}

bool NodeParameters::has(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return parameters_.count(name) != 0;
}

// Two passes make the batch all-or-nothing. Every entry is checked and the callbacks approve the
// whole batch before any value is written, and any refusal returns with nothing changed and no
// event. Empty names, and undeclared names unless allowed, throw instead of returning a failure.
SetParametersResult NodeParameters::set_atomically(const std::vector<rclcpp::Parameter>& parameters) {
  ParameterEvent event;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    guard_mutation();
    for (const auto& parameter : parameters) {
      const auto& name = parameter.get_name();
      if (name.empty()) throw rclcpp::exceptions::InvalidParametersException("parameter name must not be empty");
      const auto it = parameters_.find(name);
      if (it == parameters_.end()) {
        if (allow_undeclared_) continue;
        throw rclcpp::exceptions::ParameterNotDeclaredException("parameter '" + name +
                                                                "' cannot be set because it was not declared");
      }
      if (it->second.descriptor.read_only) {
        return failure("parameter '" + name + "' cannot be set because it is read-only");
      }
      // A NOT_SET value asks for deletion, which only dynamically typed parameters allow.
      if (parameter.get_type() == rclcpp::PARAMETER_NOT_SET) {
        if (!it->second.descriptor.dynamic_typing) return failure("cannot undeclare an statically typed parameter");
        continue;
      }
      const auto checked = check_value(parameter, it->second.descriptor);
      if (!checked.successful) return checked;
    }
    const auto accepted = run_on_set_callbacks(parameters);
    if (!accepted.successful) return accepted;

    for (const auto& parameter : parameters) {
      const auto& name = parameter.get_name();
      const auto it = parameters_.find(name);
      // Reached only when undeclared names are allowed. Such a name is created with a dynamic
      // descriptor, and a NOT_SET value for it does nothing.
      if (it == parameters_.end()) {
        if (parameter.get_type() == rclcpp::PARAMETER_NOT_SET) continue;
        parameters_.emplace(name, Info{parameter.get_parameter_value(), dynamic_descriptor(name)});
        event.new_parameters.push_back(parameter);
      } else if (parameter.get_type() == rclcpp::PARAMETER_NOT_SET) {
        event.deleted_parameters.emplace_back(name, it->second.value);
        parameters_.erase(it);
      } else {
        it->second.value = parameter.get_parameter_value();
        event.changed_parameters.push_back(parameter);
      }
    }
  }
  publish(event);
  return success();
}

rclcpp::Parameter NodeParameters::get(const std::string& name) const {
  rclcpp::Parameter parameter;
  if (get(name, parameter)) return parameter;
  // With undeclared parameters allowed, a missing name yields an unset parameter instead of
  // throwing.
  if (allow_undeclared_) return rclcpp::Parameter(name);
  throw rclcpp::exceptions::ParameterNotDeclaredException(name);
}

bool NodeParameters::get(const std::string& name, rclcpp::Parameter& parameter) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) return false;
  parameter = rclcpp::Parameter(name, it->second.value);
  return true;
}

NodeParameters::OnSetHandle::SharedPtr NodeParameters::add_on_set_callback(
    OnSetHandle::OnSetParametersCallbackType callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  guard_mutation();
  auto handle = std::make_shared<OnSetHandle>();
  handle->callback = std::move(callback);
  // Newest first, and only a weak reference is kept, so the callback stays active only while the
  // caller holds the returned handle.
  on_set_callbacks_.push_front(handle);
  return handle;
}

void NodeParameters::remove_on_set_callback(const OnSetHandle* handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  guard_mutation();
  for (auto it = on_set_callbacks_.begin(); it != on_set_callbacks_.end(); ++it) {
    if (it->lock().get() == handle) {
      on_set_callbacks_.erase(it);
      return;
    }
  }
  // Thrown when no live entry matches, which includes a handle whose callback has already expired.
  throw std::runtime_error("Callback doesn't exist");
}

// The newest callback is asked first; the first refusal wins.
SetParametersResult NodeParameters::run_on_set_callbacks(const std::vector<rclcpp::Parameter>& parameters) {
  // Resets the flag on every exit, including when a callback throws.
  struct InCallback {
    bool& flag;
    explicit InCallback(bool& f) : flag(f) { flag = true; }
    ~InCallback() { flag = false; }
  } in_callback(in_on_set_callback_);
  for (auto it = on_set_callbacks_.begin(); it != on_set_callbacks_.end();) {
    const auto handle = it->lock();
    if (!handle) {
      // Expired handles are dropped lazily, here.
      it = on_set_callbacks_.erase(it);
      continue;
    }
    const auto result = handle->callback(parameters);
    if (!result.successful) return result;
    ++it;
  }
  return success();
}

void NodeParameters::publish(const ParameterEvent& event) const {
  if (!publish_events_) return;
  ParameterEvent stamped = event;
  stamped.node = node_->get_fully_qualified_name();
  // Only sinks registered for this topic with the ParameterEvent type receive it, and delivery
  // runs synchronously on this thread.
  deliver_to_topic(kParameterEventsTopic, typeid(ParameterEvent), &stamped);
}

}  // namespace ros2_standin::detail
