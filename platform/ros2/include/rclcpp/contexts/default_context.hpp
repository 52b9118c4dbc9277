/*
 * The type of the process-wide default context returned by get_global_default_context; it adds
 * nothing to Context.
 */
#pragma once

#include "rclcpp/context.hpp"

namespace rclcpp::contexts {

class DefaultContext : public rclcpp::Context {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(DefaultContext)
  DefaultContext() = default;
};

DefaultContext::SharedPtr get_global_default_context();

}  // namespace rclcpp::contexts
