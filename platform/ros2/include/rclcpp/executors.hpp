/*
 * Declares free spin and spin_some functions that each take one node's base interface, next to the
 * single-threaded executor they include.
 */
#pragma once

#include "rclcpp/executors/single_threaded_executor.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"

namespace rclcpp {

void spin(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr);
void spin_some(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr node_ptr);

}  // namespace rclcpp
