/*
 * Bundles the context and condition limit an Executor is constructed from.
 */
#pragma once

#include <cstddef>

#include "rclcpp/context.hpp"

namespace rclcpp {

struct ExecutorOptions {
  ExecutorOptions();

  rclcpp::Context::SharedPtr context;
  size_t max_conditions;
};

}  // namespace rclcpp
