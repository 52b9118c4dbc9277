/*
 * Declares the transition callbacks a lifecycle node overrides; each receives the state being left
 * and returns a CallbackReturn whose values are the Transition message's callback result codes.
 */
#pragma once

#include <cstdint>

#include "lifecycle_msgs/msg/transition.hpp"
#include "rclcpp_lifecycle/state.hpp"

namespace rclcpp_lifecycle::node_interfaces {

class LifecycleNodeInterface {
 protected:
  // Protected, so only derived classes can construct the interface.
  LifecycleNodeInterface() = default;

 public:
  enum class CallbackReturn : uint8_t {
    SUCCESS = lifecycle_msgs::msg::Transition::TRANSITION_CALLBACK_SUCCESS,
    FAILURE = lifecycle_msgs::msg::Transition::TRANSITION_CALLBACK_FAILURE,
    ERROR = lifecycle_msgs::msg::Transition::TRANSITION_CALLBACK_ERROR,
  };

  virtual CallbackReturn on_configure(const State& previous_state);
  virtual CallbackReturn on_cleanup(const State& previous_state);
  virtual CallbackReturn on_shutdown(const State& previous_state);
  virtual CallbackReturn on_activate(const State& previous_state);
  virtual CallbackReturn on_deactivate(const State& previous_state);
  // FAILURE by default, which finalizes the node after an error.
  virtual CallbackReturn on_error(const State& previous_state);

  virtual ~LifecycleNodeInterface() = default;
};

}  // namespace rclcpp_lifecycle::node_interfaces
