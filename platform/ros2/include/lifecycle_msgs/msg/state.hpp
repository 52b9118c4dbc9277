/*
 * Message naming a lifecycle state by id and label. Ids 0 to 4 are the primary states and 10 to 15
 * the transition states, and two States are equal only when both id and label match.
 */
#pragma once

#include <cstdint>
#include <string>

#include "ros2_standin/detail/message.hpp"

namespace lifecycle_msgs::msg {

struct State {
  ROS2_STANDIN_MESSAGE(State)
  bool operator==(const State& other) const { return id == other.id && label == other.label; }

  static constexpr uint8_t PRIMARY_STATE_UNKNOWN = 0u;
  static constexpr uint8_t PRIMARY_STATE_UNCONFIGURED = 1u;
  static constexpr uint8_t PRIMARY_STATE_INACTIVE = 2u;
  static constexpr uint8_t PRIMARY_STATE_ACTIVE = 3u;
  static constexpr uint8_t PRIMARY_STATE_FINALIZED = 4u;
  // Transition ids start at 10, apart from the primary ids 0 to 4.
  static constexpr uint8_t TRANSITION_STATE_CONFIGURING = 10u;
  static constexpr uint8_t TRANSITION_STATE_CLEANINGUP = 11u;
  static constexpr uint8_t TRANSITION_STATE_SHUTTINGDOWN = 12u;
  static constexpr uint8_t TRANSITION_STATE_ACTIVATING = 13u;
  static constexpr uint8_t TRANSITION_STATE_DEACTIVATING = 14u;
  static constexpr uint8_t TRANSITION_STATE_ERRORPROCESSING = 15u;

  uint8_t id{0};
  std::string label;
};

}  // namespace lifecycle_msgs::msg
