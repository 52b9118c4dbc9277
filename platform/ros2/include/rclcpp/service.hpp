/*
 * Declares services that answer each request by calling a user callback on the calling thread and
 * returning the filled response. ServiceBase keeps a weak reference to the node core, the name and
 * the service type. Service<ServiceT> adds the callback and the QoS profile. Requests reach the
 * private handle only through the befriended ServiceAccess.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "rclcpp/macros.hpp"
#include "rmw/types.h"

namespace ros2_standin::detail {
class NodeCore;
class ServiceAccess;
}  // namespace ros2_standin::detail

namespace rclcpp {

class ServiceBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(ServiceBase)

  virtual ~ServiceBase() = default;
  ServiceBase(const ServiceBase&) = delete;
  ServiceBase& operator=(const ServiceBase&) = delete;

  // The fully qualified service name.
  const char* get_service_name() { return name_.c_str(); }

 protected:
  ServiceBase(std::shared_ptr<ros2_standin::detail::NodeCore> node, const std::string& service_name,
              std::type_index type)
      : node_(std::move(node)), name_(service_name), type_(type) {}

 private:
  friend class ros2_standin::detail::ServiceAccess;

  // Weak, so a service never keeps its node alive; the node may be gone while a caller still holds
  // the service.
  std::weak_ptr<ros2_standin::detail::NodeCore> node_;
  const std::string name_;
  const std::type_index type_;
};

// Holds a callback taking (request, response) or (request header, request, response).
template <typename ServiceT>
class AnyServiceCallback {
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;

 public:
  template <typename CallbackT>
  void set(CallbackT callback) {
    // A two-argument callback is wrapped in a lambda that drops the request header, so dispatch
    // always calls one three-argument shape. The lambda is mutable so that a callback with a
    // non-const call operator can still be invoked.
    if constexpr (std::is_invocable_v<CallbackT&, std::shared_ptr<Request>, std::shared_ptr<Response>>) {
      callback_ = [cb = std::move(callback)](std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request> request,
                                             std::shared_ptr<Response> response) mutable {
        cb(std::move(request), std::move(response));
      };
    } else {
      // A callback matching neither shape stops compilation with this message instead of a deep
      // std::function error.
      static_assert(std::is_invocable_v<CallbackT&, std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>,
                                        std::shared_ptr<Response>>,
                    "a service callback takes (request, response) or (request header, request, response)");
      callback_ = std::move(callback);
    }
  }

  void dispatch(std::shared_ptr<rmw_request_id_t> request_header, std::shared_ptr<Request> request,
                std::shared_ptr<Response> response) {
    // If set was never called, callback_ is empty and std::function throws std::bad_function_call.
    callback_(std::move(request_header), std::move(request), std::move(response));
  }

 private:
  std::function<void(std::shared_ptr<rmw_request_id_t>, std::shared_ptr<Request>, std::shared_ptr<Response>)>
      callback_;
};

template <typename ServiceT>
class Service : public ServiceBase {
 public:
  using CallbackType = std::function<void(const std::shared_ptr<typename ServiceT::Request>,
                                          std::shared_ptr<typename ServiceT::Response>)>;
  using CallbackWithHeaderType =
      std::function<void(const std::shared_ptr<rmw_request_id_t>, const std::shared_ptr<typename ServiceT::Request>,
                         std::shared_ptr<typename ServiceT::Response>)>;
  RCLCPP_SMART_PTR_DEFINITIONS(Service)

  Service(std::shared_ptr<ros2_standin::detail::NodeCore> node, const std::string& service_name,
          AnyServiceCallback<ServiceT> any_callback, const rmw_qos_profile_t& qos_profile)
      : ServiceBase(std::move(node), service_name, typeid(ServiceT)),
        callback_(std::move(any_callback)),
        qos_profile_(qos_profile) {}

 private:
  friend class ros2_standin::detail::ServiceAccess;

  // Each request gets a new default-constructed response and a value-initialized request header.
  // The callback fills the response in place, and the response is returned once the callback
  // finishes.
  std::shared_ptr<typename ServiceT::Response> handle(std::shared_ptr<typename ServiceT::Request> request) {
    auto response = std::make_shared<typename ServiceT::Response>();
    callback_.dispatch(std::make_shared<rmw_request_id_t>(), std::move(request), response);
    return response;
  }

  AnyServiceCallback<ServiceT> callback_;
  rmw_qos_profile_t qos_profile_;
};

}  // namespace rclcpp
