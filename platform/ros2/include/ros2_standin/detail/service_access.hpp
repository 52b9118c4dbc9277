/*
 * Invokes a service handler directly for the test helpers. It locks the node's callback mutex
 * first, so the call cannot overlap that node's callbacks, then casts the service to its typed
 * form and calls handle.
 */
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "rclcpp/service.hpp"
#include "ros2_standin/detail/node_core.hpp"

namespace ros2_standin::detail {

class ServiceAccess {
 public:
  template <typename ServiceT>
  static std::shared_ptr<typename ServiceT::Response> call(const std::shared_ptr<rclcpp::ServiceBase>& base,
                                                           std::shared_ptr<typename ServiceT::Request> request) {
    auto node = base->node_.lock();
    // The service holds its node weakly; once the node is gone, the call fails with the service's
    // name instead of running the handler.
    if (!node) throw std::runtime_error("the node of service '" + base->name_ + "' no longer exists");
    // The mutex is recursive, so a handler that is already running under this node's lock can
    // still make a nested call on the same thread.
    std::lock_guard<std::recursive_mutex> lock(node->callback_mutex());
    // static_pointer_cast does no type check; it relies on the lookup having matched ServiceT's
    // type, as find_service does in callService.
    return std::static_pointer_cast<rclcpp::Service<ServiceT>>(base)->handle(std::move(request));
  }
};

}  // namespace ros2_standin::detail
