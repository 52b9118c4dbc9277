/*
 * Builds QoS settings around an rmw_qos_profile_t. QoSInitialization fixes the history policy and
 * depth, and each QoS constructor copies a base profile and then overwrites those two fields.
 * Setters change one policy and return the object for chaining, and getters cast the stored rmw
 * values back to the enum types. The named profile classes differ only in the base profile they
 * start from.
 */
#include "rclcpp/qos.hpp"

namespace rclcpp {

QoSInitialization::QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg)
    : history_policy(history_policy_arg), depth(depth_arg) {}

QoSInitialization QoSInitialization::from_rmw(const rmw_qos_profile_t& rmw_qos) {
  // Depth has no meaning under keep-all, so it is forced to 0; a keep-last profile keeps its own
  // depth.
  return QoSInitialization(rmw_qos.history, rmw_qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL ? 0 : rmw_qos.depth);
}

KeepAll::KeepAll() : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_ALL, 0) {}

KeepLast::KeepLast(size_t depth) : QoSInitialization(RMW_QOS_POLICY_HISTORY_KEEP_LAST, depth) {}

// Only history and depth come from the initialization; every other field, such as reliability,
// durability and the time limits, stays as in initial_profile.
QoS::QoS(const QoSInitialization& qos_initialization, const rmw_qos_profile_t& initial_profile)
    : rmw_qos_profile_(initial_profile) {
  rmw_qos_profile_.history = qos_initialization.history_policy;
  rmw_qos_profile_.depth = qos_initialization.depth;
}

// A plain number means keep-last with that depth, e.g. QoS(10) keeps the last 10 messages.
QoS::QoS(size_t history_depth) : QoS(KeepLast(history_depth)) {}

// Changes the policy alone and leaves depth as it was.
QoS& QoS::history(HistoryPolicy history) {
  rmw_qos_profile_.history = static_cast<rmw_qos_history_policy_t>(history);
  return *this;
}

QoS& QoS::keep_last(size_t depth) {
  rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_LAST;
  rmw_qos_profile_.depth = depth;
  return *this;
}

// Clears depth in the same way as from_rmw, so two keep-all settings compare equal whatever depth
// each had before.
QoS& QoS::keep_all() {
  rmw_qos_profile_.history = RMW_QOS_POLICY_HISTORY_KEEP_ALL;
  rmw_qos_profile_.depth = 0;
  return *this;
}

QoS& QoS::reliability(ReliabilityPolicy reliability) {
  rmw_qos_profile_.reliability = static_cast<rmw_qos_reliability_policy_t>(reliability);
  return *this;
}

QoS& QoS::reliable() { return reliability(ReliabilityPolicy::Reliable); }
QoS& QoS::best_effort() { return reliability(ReliabilityPolicy::BestEffort); }

QoS& QoS::durability(DurabilityPolicy durability) {
  rmw_qos_profile_.durability = static_cast<rmw_qos_durability_policy_t>(durability);
  return *this;
}

QoS& QoS::durability_volatile() { return durability(DurabilityPolicy::Volatile); }
QoS& QoS::transient_local() { return durability(DurabilityPolicy::TransientLocal); }

HistoryPolicy QoS::history() const { return static_cast<HistoryPolicy>(rmw_qos_profile_.history); }
ReliabilityPolicy QoS::reliability() const { return static_cast<ReliabilityPolicy>(rmw_qos_profile_.reliability); }
DurabilityPolicy QoS::durability() const { return static_cast<DurabilityPolicy>(rmw_qos_profile_.durability); }

// Equal only when history, depth, reliability, durability, deadline, lifespan, liveliness, its
// lease duration and the namespace-convention flag all match; time values compare by seconds and
// nanoseconds.
bool operator==(const QoS& left, const QoS& right) {
  const auto& l = left.get_rmw_qos_profile();
  const auto& r = right.get_rmw_qos_profile();
  auto same_time = [](const rmw_time_t& a, const rmw_time_t& b) { return a.sec == b.sec && a.nsec == b.nsec; };
  return l.history == r.history && l.depth == r.depth && l.reliability == r.reliability &&
         l.durability == r.durability && same_time(l.deadline, r.deadline) && same_time(l.lifespan, r.lifespan) &&
         l.liveliness == r.liveliness && same_time(l.liveliness_lease_duration, r.liveliness_lease_duration) &&
         l.avoid_ros_namespace_conventions == r.avoid_ros_namespace_conventions;
}

bool operator!=(const QoS& left, const QoS& right) { return !(left == right); }

// E.g. SensorDataQoS(KeepLast(5)) starts from the sensor-data profile and then keeps the last 5
// messages.
SensorDataQoS::SensorDataQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_sensor_data) {}

ParametersQoS::ParametersQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_parameters) {}

ServicesQoS::ServicesQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_services_default) {}

ParameterEventsQoS::ParameterEventsQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_parameter_events) {}

SystemDefaultsQoS::SystemDefaultsQoS(const QoSInitialization& qos_initialization)
    : QoS(qos_initialization, rmw_qos_profile_system_default) {}

}  // namespace rclcpp
