/*
 * Defines the standard rmw QoS profiles as static constants, so each translation unit gets its own
 * copy. A local macro fills in history, depth, reliability and durability, takes the defaults for
 * deadline, lifespan, liveliness and lease duration, and sets the final flag to false. The macro
 * is undefined at the end so that it does not leak to includers.
 */
#pragma once

#include "rmw/types.h"

/* The braces initialise by position, so the argument order must match the member order of
   rmw_qos_profile_t. */
#define ROS2_STANDIN_QOS_PROFILE(history, depth, reliability, durability)                            \
  {                                                                                                  \
    history, depth, reliability, durability, RMW_QOS_DEADLINE_DEFAULT, RMW_QOS_LIFESPAN_DEFAULT,    \
        RMW_QOS_POLICY_LIVELINESS_SYSTEM_DEFAULT, RMW_QOS_LIVELINESS_LEASE_DURATION_DEFAULT, false   \
  }

/* Best effort with depth 5, so a slow reader loses samples instead of holding them up. */
static const rmw_qos_profile_t rmw_qos_profile_sensor_data = ROS2_STANDIN_QOS_PROFILE(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 5, RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT, RMW_QOS_POLICY_DURABILITY_VOLATILE);
/* Parameters and parameter events use depth 1000 where the default profile uses 10. */
static const rmw_qos_profile_t rmw_qos_profile_parameters = ROS2_STANDIN_QOS_PROFILE(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000, RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);
static const rmw_qos_profile_t rmw_qos_profile_default = ROS2_STANDIN_QOS_PROFILE(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);
static const rmw_qos_profile_t rmw_qos_profile_services_default = ROS2_STANDIN_QOS_PROFILE(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 10, RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);
static const rmw_qos_profile_t rmw_qos_profile_parameter_events = ROS2_STANDIN_QOS_PROFILE(
    RMW_QOS_POLICY_HISTORY_KEEP_LAST, 1000, RMW_QOS_POLICY_RELIABILITY_RELIABLE, RMW_QOS_POLICY_DURABILITY_VOLATILE);
/* Depth 0 and the system-default policies leave every choice to the middleware. */
static const rmw_qos_profile_t rmw_qos_profile_system_default =
    ROS2_STANDIN_QOS_PROFILE(RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 0, RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
                             RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT);

#undef ROS2_STANDIN_QOS_PROFILE
