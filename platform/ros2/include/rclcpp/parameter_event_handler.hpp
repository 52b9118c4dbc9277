#pragma once

#include <functional>
#include <memory>
#include <string>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/parameter.hpp"
#include "rclcpp/qos.hpp"
#include "rcutils/macros.h"

namespace rclcpp {

struct ParameterCallbackHandle {
  RCLCPP_SMART_PTR_DEFINITIONS(ParameterCallbackHandle)

  using ParameterCallbackType = std::function<void(const rclcpp::Parameter&)>;

  std::string parameter_name;
  std::string node_name;
  ParameterCallbackType callback;
};

// Watches "/parameter_events" through the given node: callbacks run on the thread that
// spins that node, after a watched parameter was declared or changed.
class ParameterEventHandler {
 public:
  template <typename NodeT>
  explicit ParameterEventHandler(
      NodeT node,
      const rclcpp::QoS& qos = rclcpp::QoS(rclcpp::QoSInitialization::from_rmw(rmw_qos_profile_parameter_events)))
      : ParameterEventHandler(base_interface_of(node), qos, 0) {}

  using ParameterCallbackType = ParameterCallbackHandle::ParameterCallbackType;

  // The handler keeps the callback only as long as the caller keeps the handle. An
  // empty node name means the handler's own node; a relative one is taken in its namespace.
  RCUTILS_WARN_UNUSED
  ParameterCallbackHandle::SharedPtr add_parameter_callback(const std::string& parameter_name,
                                                            ParameterCallbackType callback,
                                                            const std::string& node_name = "");

  // Throws std::runtime_error for a handle that is not registered.
  void remove_parameter_callback(ParameterCallbackHandle::SharedPtr callback_handle);

 private:
  struct Callbacks;

  template <typename NodeT>
  static node_interfaces::NodeBaseInterface::SharedPtr base_interface_of(const std::shared_ptr<NodeT>& node) {
    return node->get_node_base_interface();
  }
  template <typename NodeT>
  static node_interfaces::NodeBaseInterface::SharedPtr base_interface_of(NodeT* node) {
    return node->get_node_base_interface();
  }
  static node_interfaces::NodeBaseInterface::SharedPtr base_interface_of(
      const node_interfaces::NodeBaseInterface::SharedPtr& node) {
    return node;
  }

  ParameterEventHandler(node_interfaces::NodeBaseInterface::SharedPtr node_base, const rclcpp::QoS& qos, int);

  std::string resolve_path(const std::string& node_name) const;

  std::string node_namespace_;
  std::string node_fully_qualified_name_;
  std::shared_ptr<Callbacks> callbacks_;
  std::shared_ptr<void> subscription_;
};

}  // namespace rclcpp
