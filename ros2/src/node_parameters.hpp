#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelno_ros2/parameters.hpp"
#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rcl_interfaces/msg/set_parameters_result.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"

namespace pelno_ros2 {

// One parameter of a node: what `ros2 param describe` shows, and the check a value
// must pass. check returns the reason for a refusal, or nothing; without one, an
// integer outside integer_range is refused as "<refusal>: <value>".
struct ParameterSpec {
  using Check = std::function<std::optional<std::string>(const rclcpp::Parameter&)>;
  std::string name;
  rclcpp::ParameterValue default_value;
  std::string description;
  std::optional<std::pair<int64_t, int64_t>> integer_range;
  Check check;
  std::string refusal;
};

// How a refusal names a value: text in quotes, so that a blank or an empty value shows.
inline std::string shownValue(const rclcpp::ParameterValue& value) {
  if (value.get_type() == rclcpp::ParameterType::PARAMETER_STRING) return "'" + value.get<std::string>() + "'";
  return rclcpp::to_string(value);
}

// "sensor_port must be an integer, got string '4000'", and what to write instead when
// the text would be a value of the right type.
inline std::string wrongTypeRefusal(const std::string& name, const rclcpp::ParameterValue& expected,
                                    const rclcpp::ParameterValue& given) {
  const std::string wanted = rclcpp::to_string(expected.get_type());
  const bool vowel = wanted.find_first_of("aeiou") == 0;
  std::string text = name + " must be " + (vowel ? "an " : "a ") + wanted + ", got ";
  if (given.get_type() == rclcpp::ParameterType::PARAMETER_NOT_SET) return text + "no value";
  text += rclcpp::to_string(given.get_type()) + " " + shownValue(given);
  if (given.get_type() == rclcpp::ParameterType::PARAMETER_STRING &&
      expected.get_type() == rclcpp::ParameterType::PARAMETER_INTEGER) {
    const std::string& digits = given.get<std::string>();
    const bool whole =
        !digits.empty() && digits.find_first_not_of("0123456789", digits[0] == '-' ? 1 : 0) == std::string::npos;
    if (whole && digits != "-") text += ": write it without quotes";
  }
  return text;
}

// A dotted-quad address, refused as "<refusal>: <value>". The device is named by the
// parameter ("sensor_ip": the sensor), for the hint after a host name, which is never
// looked up.
inline ParameterSpec ipAddressParameter(std::string name, const std::string& default_address, std::string description,
                                        std::string refusal) {
  const std::string device = name.substr(0, name.rfind("_ip"));
  ParameterSpec spec{std::move(name), rclcpp::ParameterValue(default_address), std::move(description), std::nullopt,
                     nullptr, std::move(refusal)};
  spec.check = [prefix = spec.refusal, device](const rclcpp::Parameter& p) -> std::optional<std::string> {
    const std::string& address = p.as_string();
    if (utils::validateIpAddress(address)) return std::nullopt;
    std::string text = prefix + ": " + address;
    const auto letter = [](unsigned char c) { return std::isalpha(c) != 0; };
    const auto in_name = [](unsigned char c) { return std::isalnum(c) != 0 || c == '.' || c == '-'; };
    const bool host_name =
        std::any_of(address.begin(), address.end(), letter) && std::all_of(address.begin(), address.end(), in_name);
    if (host_name) text += " (a host name: use the " + device + "'s IPv4 address, such as 127.0.0.1)";
    return text;
  };
  return spec;
}

// The refusal of a pixel-format name, with the names that are taken.
inline std::string pixelFormatRefusal(const std::string& name) {
  std::string text = "Invalid pixel format: " + name + " (valid: ";
  const auto names = utils::pixelFormatNames();
  for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text + ")";
}

// Declares a node's parameters at construction, so that they can be listed and set
// before configure, and refuses at set time every value the node would refuse, with
// the reason as the set result's text.
//
// A value given at start-up (command line, parameter file, node options) that fails
// its check would make the declaration throw out of the node's constructor; instead
// the parameter keeps its default and the refusal is kept for configure to report,
// until a valid value is set.
class ValidatedParameters {
 public:
  ValidatedParameters(rclcpp_lifecycle::LifecycleNode& node, std::vector<ParameterSpec> specs)
      : specs_(std::move(specs)) {
    // Before the declarations: they run it on the values given at start-up.
    handle_ = node.add_on_set_parameters_callback(
        [this](const std::vector<rclcpp::Parameter>& parameters) { return onSet(parameters); });
    const auto& overrides = node.get_node_parameters_interface()->get_parameter_overrides();
    for (const auto& spec : specs_) {
      rcl_interfaces::msg::ParameterDescriptor descriptor;
      descriptor.name = spec.name;
      descriptor.description = spec.description;
      if (spec.integer_range) {
        rcl_interfaces::msg::IntegerRange range;
        range.from_value = spec.integer_range->first;
        range.to_value = spec.integer_range->second;
        range.step = 0;
        descriptor.integer_range.push_back(range);
      }
      try {
        node.declare_parameter(spec.name, spec.default_value, descriptor);
      } catch (const rclcpp::exceptions::InvalidParameterValueException&) {
        refuseOverride(node, spec, descriptor, overrides);
      } catch (const rclcpp::exceptions::InvalidParameterTypeException&) {
        refuseOverride(node, spec, descriptor, overrides);
      }
    }
  }
  ValidatedParameters(const ValidatedParameters&) = delete;
  ValidatedParameters& operator=(const ValidatedParameters&) = delete;

  // Every start-up value that was refused, in declaration order, as the node's own
  // refusal text ("Invalid sensor port: 0").
  std::vector<std::string> refusals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& spec : specs_) {
      const auto found = refused_.find(spec.name);
      if (found != refused_.end()) texts.push_back(found->second);
    }
    return texts;
  }

 private:
  rcl_interfaces::msg::SetParametersResult onSet(const std::vector<rclcpp::Parameter>& parameters) {
    rcl_interfaces::msg::SetParametersResult result;
    result.successful = true;
    std::vector<std::string> accepted;
    for (const auto& parameter : parameters) {
      const ParameterSpec* spec = find(parameter.get_name());
      if (!spec) continue;
      std::optional<std::string> reason;
      if (parameter.get_type() != spec->default_value.get_type()) {
        reason = wrongTypeRefusal(spec->name, spec->default_value, parameter.get_parameter_value());
      } else {
        reason = refusalOf(*spec, parameter);
      }
      if (reason) {
        if (!result.reason.empty()) result.reason += "; ";
        result.reason += *reason;
        result.successful = false;
      } else {
        accepted.push_back(parameter.get_name());
      }
    }
    // A set is all or nothing: only a successful one mends earlier refusals.
    if (result.successful) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& name : accepted) refused_.erase(name);
    }
    return result;
  }

  void refuseOverride(rclcpp_lifecycle::LifecycleNode& node, const ParameterSpec& spec,
                      const rcl_interfaces::msg::ParameterDescriptor& descriptor,
                      const std::map<std::string, rclcpp::ParameterValue>& overrides) {
    std::string text = "Invalid " + spec.name;
    const auto given = overrides.find(spec.name);
    if (given != overrides.end()) {
      const rclcpp::Parameter parameter(spec.name, given->second);
      if (given->second.get_type() != spec.default_value.get_type()) {
        text = wrongTypeRefusal(spec.name, spec.default_value, given->second);
      } else {
        text = refusalOf(spec, parameter).value_or("Invalid " + spec.name + ": " + parameter.value_to_string());
      }
    }
    // Declared first: the default passes the set callback, which clears refusals.
    node.declare_parameter(spec.name, spec.default_value, descriptor, true);
    std::lock_guard<std::mutex> lock(mutex_);
    refused_[spec.name] = text;
  }

  // For a value of the spec's type.
  static std::optional<std::string> refusalOf(const ParameterSpec& spec, const rclcpp::Parameter& parameter) {
    if (spec.check) return spec.check(parameter);
    if (spec.integer_range) {
      // The 64-bit value itself, so that 2^32 + 4000 is not taken for 4000.
      const int64_t value = parameter.as_int();
      if (value < spec.integer_range->first || value > spec.integer_range->second) {
        return spec.refusal + ": " + std::to_string(value);
      }
    }
    return std::nullopt;
  }

  const ParameterSpec* find(const std::string& name) const {
    for (const auto& spec : specs_) {
      if (spec.name == name) return &spec;
    }
    return nullptr;
  }

  const std::vector<ParameterSpec> specs_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> refused_;
  rclcpp::node_interfaces::OnSetParametersCallbackHandle::SharedPtr handle_;
};

// Logs every start-up value that was refused, each on its own line; true when there was one.
inline bool reportRefusals(const ValidatedParameters& parameters, const rclcpp::Logger& logger) {
  const auto refusals = parameters.refusals();
  for (const auto& refusal : refusals) RCLCPP_ERROR(logger, "%s", refusal.c_str());
  return !refusals.empty();
}

// Whether another node of the graph has this node's name, said in its log. Such a pair
// both take every request to their lifecycle and parameter services, and publish on the
// same topics. As far as discovery has got: a node started at the same moment may not
// be known yet.
inline bool reportNameTaken(rclcpp_lifecycle::LifecycleNode& node) {
  const auto nodes = node.get_node_graph_interface()->get_node_names_and_namespaces();
  const auto same = std::count(nodes.begin(), nodes.end(),
                               std::make_pair(std::string(node.get_name()), std::string(node.get_namespace())));
  if (same < 2) return false;
  RCLCPP_ERROR(node.get_logger(),
               "Another node is already named %s; this one stays unconfigured. Start it with another name or "
               "namespace (ros2 launch: node_name:=... or namespace:=...; ros2 run: --ros-args -r __node:=... or "
               "-r __ns:=...)",
               node.get_node_base_interface()->get_fully_qualified_name());
  return true;
}

// Every reason a configure is refused, each logged: start-up values that were refused,
// a name another node already has. True when there is one.
inline bool refuseConfigure(rclcpp_lifecycle::LifecycleNode& node, const ValidatedParameters& parameters) {
  const bool refused = reportRefusals(parameters, node.get_logger());
  return reportNameTaken(node) || refused;
}

}  // namespace pelno_ros2
