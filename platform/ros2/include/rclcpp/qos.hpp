/*
 * Wraps an rmw_qos_profile_t in QoS, with chainable setters and typed getters. The policy enums
 * reuse the rmw constants, so values cast directly between the two. A QoS is built from a history
 * kind and depth together with an initial rmw profile, and the named subclasses take their
 * defaults from the matching rmw preset profiles.
 */
#pragma once

#include <cstddef>

#include "rmw/qos_profiles.h"
#include "rmw/types.h"

namespace rclcpp {

enum class HistoryPolicy {
  KeepLast = RMW_QOS_POLICY_HISTORY_KEEP_LAST,
  KeepAll = RMW_QOS_POLICY_HISTORY_KEEP_ALL,
  SystemDefault = RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_HISTORY_UNKNOWN,
};

enum class ReliabilityPolicy {
  BestEffort = RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT,
  Reliable = RMW_QOS_POLICY_RELIABILITY_RELIABLE,
  SystemDefault = RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_RELIABILITY_UNKNOWN,
};

enum class DurabilityPolicy {
  Volatile = RMW_QOS_POLICY_DURABILITY_VOLATILE,
  TransientLocal = RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL,
  SystemDefault = RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT,
  Unknown = RMW_QOS_POLICY_DURABILITY_UNKNOWN,
};

// Holds only a history kind and depth, so from_rmw copies just those two fields out of a full rmw
// profile.
struct QoSInitialization {
  rmw_qos_history_policy_t history_policy;
  size_t depth;

  QoSInitialization(rmw_qos_history_policy_t history_policy_arg, size_t depth_arg);
  static QoSInitialization from_rmw(const rmw_qos_profile_t& rmw_qos);
};

struct KeepAll : public QoSInitialization {
  KeepAll();
};

struct KeepLast : public QoSInitialization {
  explicit KeepLast(size_t depth);
};

class QoS {
 public:
  explicit QoS(const QoSInitialization& qos_initialization,
               const rmw_qos_profile_t& initial_profile = rmw_qos_profile_default);
  // Keep last history_depth, reliable, volatile.
  QoS(size_t history_depth);  // NOLINT: implicit as in rclcpp

  // The non-const overload lets callers change the underlying profile directly, bypassing the
  // setters.
  rmw_qos_profile_t& get_rmw_qos_profile() { return rmw_qos_profile_; }
  const rmw_qos_profile_t& get_rmw_qos_profile() const { return rmw_qos_profile_; }

  QoS& history(HistoryPolicy history);
  QoS& keep_last(size_t depth);
  QoS& keep_all();
  QoS& reliability(ReliabilityPolicy reliability);
  QoS& reliable();
  QoS& best_effort();
  QoS& durability(DurabilityPolicy durability);
  QoS& durability_volatile();
  QoS& transient_local();

  HistoryPolicy history() const;
  size_t depth() const { return rmw_qos_profile_.depth; }
  ReliabilityPolicy reliability() const;
  DurabilityPolicy durability() const;

 private:
  rmw_qos_profile_t rmw_qos_profile_;
};

bool operator==(const QoS& left, const QoS& right);
bool operator!=(const QoS& left, const QoS& right);

// By default each preset takes only history and depth from its rmw profile through
// QoSInitialization; a caller may pass, e.g., KeepLast(5) instead.
class SensorDataQoS : public QoS {
 public:
  explicit SensorDataQoS(
      const QoSInitialization& qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_sensor_data));
};

class ParametersQoS : public QoS {
 public:
  explicit ParametersQoS(
      const QoSInitialization& qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_parameters));
};

class ServicesQoS : public QoS {
 public:
  explicit ServicesQoS(
      const QoSInitialization& qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_services_default));
};

class ParameterEventsQoS : public QoS {
 public:
  explicit ParameterEventsQoS(
      const QoSInitialization& qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_parameter_events));
};

class SystemDefaultsQoS : public QoS {
 public:
  explicit SystemDefaultsQoS(
      const QoSInitialization& qos_initialization = QoSInitialization::from_rmw(rmw_qos_profile_system_default));
};

}  // namespace rclcpp
