/*
 * Lets callers register callbacks for named parameters of a given node and runs them when
 * parameter events arrive. The constructor attaches a sink to the parameter events topic. Each
 * event is copied into a task posted to the node, and that task hands the event to the shared
 * Callbacks registry. The registry finds handles by parameter name and node name. Registrations
 * are stored as weak pointers, so a callback stays active only while the caller holds its handle.
 */
#include "rclcpp/parameter_event_handler.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ros2_standin/detail/graph.hpp"
#include "ros2_standin/detail/node_core.hpp"
#include "ros2_standin/detail/parameter_event.hpp"

namespace rclcpp {

using ros2_standin::detail::NodeCore;
using ros2_standin::detail::ParameterEvent;

// Owned by the handler and reached from queued tasks through a weak pointer, so tasks that run
// after the registry is released do nothing.
struct ParameterEventHandler::Callbacks {
  using Key = std::pair<std::string, std::string>;  // parameter name, fully qualified node name

  std::mutex mutex;
  // Several handles may share one key; expired entries are pruned lazily by live_handles.
  std::map<Key, std::vector<std::weak_ptr<ParameterCallbackHandle>>> parameter_callbacks;

  // Declared and changed parameters count, deleted ones do not. Callbacks run without
  // the lock, so they may add or remove callbacks.
  void dispatch(const ParameterEvent& event) {
    for (const auto* parameters : {&event.new_parameters, &event.changed_parameters}) {
      for (const auto& parameter : *parameters) {
        // Each handle is held as a shared pointer for the length of its call, so removing or
        // dropping it inside a callback does not destroy it mid-call.
        for (const auto& handle : live_handles({parameter.get_name(), event.node})) handle->callback(parameter);
      }
    }
  }

  // Returns strong pointers to the live handles for one key and erases expired weak pointers as it
  // goes; an unknown key yields an empty vector.
  std::vector<ParameterCallbackHandle::SharedPtr> live_handles(const Key& key) {
    std::vector<ParameterCallbackHandle::SharedPtr> handles;
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = parameter_callbacks.find(key);
    if (it == parameter_callbacks.end()) return handles;
    auto& registered = it->second;
    for (auto weak = registered.begin(); weak != registered.end();) {
      if (auto handle = weak->lock()) {
        handles.push_back(std::move(handle));
        ++weak;
      } else {
        weak = registered.erase(weak);
      }
    }
    return handles;
  }
};

ParameterEventHandler::ParameterEventHandler(node_interfaces::NodeBaseInterface::SharedPtr node_base,
                                             const rclcpp::QoS& qos, int) {
  (void)qos;
  // The sink must post events onto a node core, so any other kind of node base is rejected.
  const auto core = std::dynamic_pointer_cast<NodeCore>(node_base);
  if (!core) throw std::invalid_argument("ParameterEventHandler needs a node of this platform");
  node_namespace_ = core->get_namespace();
  node_fully_qualified_name_ = core->get_fully_qualified_name();
  callbacks_ = std::make_shared<Callbacks>();

  // Events are queued on the node so that the callbacks run where the node is spun.
  std::weak_ptr<NodeCore> weak_node = core;
  // Weak captures keep the topic sink from extending the lifetime of the node or the registry.
  std::weak_ptr<Callbacks> weak_callbacks = callbacks_;
  subscription_ = ros2_standin::detail::add_topic_sink(
      ros2_standin::detail::kParameterEventsTopic, typeid(ParameterEvent),
      [weak_node, weak_callbacks](const void* message) {
        const auto node = weak_node.lock();
        if (!node) return;
        // The task holds its own copy of the event, since it runs later, when the node is spun.
        node->post([weak_callbacks, event = *static_cast<const ParameterEvent*>(message)] {
          if (const auto callbacks = weak_callbacks.lock()) callbacks->dispatch(event);
        });
      });
}

// Registers under the parameter name and the resolved node name, so an empty node_name keys the
// callback to this node. Only a weak pointer is stored, so the caller must keep the returned
// handle alive.
ParameterCallbackHandle::SharedPtr ParameterEventHandler::add_parameter_callback(const std::string& parameter_name,
                                                                                ParameterCallbackType callback,
                                                                                const std::string& node_name) {
  auto handle = std::make_shared<ParameterCallbackHandle>();
  handle->parameter_name = parameter_name;
  handle->node_name = resolve_path(node_name);
  handle->callback = std::move(callback);
  std::lock_guard<std::mutex> lock(callbacks_->mutex);
  callbacks_->parameter_callbacks[{handle->parameter_name, handle->node_name}].push_back(handle);
  return handle;
}

// Removes the first entry that still points at this handle and drops the map entry once it is
// empty; a null handle, or one not found under its key, throws runtime_error.
void ParameterEventHandler::remove_parameter_callback(ParameterCallbackHandle::SharedPtr callback_handle) {
  if (callback_handle) {
    std::lock_guard<std::mutex> lock(callbacks_->mutex);
    const auto it =
        callbacks_->parameter_callbacks.find({callback_handle->parameter_name, callback_handle->node_name});
    if (it != callbacks_->parameter_callbacks.end()) {
      auto& registered = it->second;
      for (auto weak = registered.begin(); weak != registered.end(); ++weak) {
        if (weak->lock() == callback_handle) {
          registered.erase(weak);
          if (registered.empty()) callbacks_->parameter_callbacks.erase(it);
          return;
        }
      }
    }
  }
  throw std::runtime_error("Callback doesn't exist");
}

// Empty means this node, a leading slash is kept as given, and anything else goes under this
// node's namespace, e.g. "talker" becomes "/talker" in namespace "/" and "/robot/talker" in
// namespace "/robot".
std::string ParameterEventHandler::resolve_path(const std::string& node_name) const {
  if (node_name.empty()) return node_fully_qualified_name_;
  if (node_name[0] == '/') return node_name;
  return node_namespace_ == "/" ? "/" + node_name : node_namespace_ + "/" + node_name;
}

}  // namespace rclcpp
