#pragma once

#include <atomic>
#include <string>

#include "rclcpp/context.hpp"
#include "rclcpp/macros.hpp"

namespace rclcpp::node_interfaces {

class NodeBaseInterface {
 public:
  RCLCPP_SMART_PTR_ALIASES_ONLY(NodeBaseInterface)

  virtual ~NodeBaseInterface() = default;

  virtual const char* get_name() const = 0;
  virtual const char* get_namespace() const = 0;
  virtual const char* get_fully_qualified_name() const = 0;
  virtual rclcpp::Context::SharedPtr get_context() = 0;
  virtual std::atomic_bool& get_associated_with_executor_atomic() = 0;

  // Expands "~" and relative names against this node; throws InvalidTopicNameError or
  // InvalidServiceNameError for a malformed name.
  virtual std::string resolve_topic_or_service_name(const std::string& name, bool is_service,
                                                    bool only_expand = false) const = 0;
};

}  // namespace rclcpp::node_interfaces
