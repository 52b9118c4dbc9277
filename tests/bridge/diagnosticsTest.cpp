/*
 * Checks the three converters that turn SDK exceptions, alerts and sensor errors into ROS
 * diagnostic statuses. Each test builds a status and compares its level, name, message, hardware
 * id and key/value list. The name is the given hardware id, a colon and a space, then a fixed
 * suffix, and the hardware id is passed through unchanged. ValuesOf flattens the status values
 * into ordered pairs so a whole list, order included, is compared in one expectation.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_status.hpp"
#include "pelno/sdk/alert.h"
#include "pelno/sdk/exception.h"
#include "pelno_ros2/diagnostics.hpp"

using diagnostic_msgs::msg::DiagnosticStatus;
using pelno_ros2::utils::alertToDiagnostic;
using pelno_ros2::utils::exceptionToDiagnostic;
using pelno_ros2::utils::sensorErrorToDiagnostic;

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// Copies the key and value of each entry in their order, so a reordered, missing or extra key
// fails the comparison.
Values ValuesOf(DiagnosticStatus const& status) {
  Values values;
  for (auto const& entry : status.values) values.emplace_back(entry.key, entry.value);
  return values;
}

TEST(Diagnostics, ExceptionStatusCarriesTheFullText) {
  // A 500-character text makes sure the message is not cut short; the message must equal what()
  // exactly.
  pelno::sdk::Exception const error(std::string(500, 'x') + " long detail", pelno::sdk::COMMAND_TIMED_OUT);
  auto const status = exceptionToDiagnostic(error, "10.10.100.11");
  EXPECT_EQ(status.level, DiagnosticStatus::ERROR);
  EXPECT_EQ(status.name, "10.10.100.11: SDK Exception");
  EXPECT_EQ(status.message, error.what());
  EXPECT_EQ(status.hardware_id, "10.10.100.11");
  EXPECT_EQ(ValuesOf(status), (Values{{"exception_type", "SDK Exception"}}));
}

TEST(Diagnostics, AlertLevelAndValuesFollowItsState) {
  struct Case {
    pelno::sdk::Alert alert;
    std::optional<bool> state;
    uint8_t level;
    char const* message;
    Values values;
  };
  // With no state the alert is an event: WARN and only alert_code. True adds alert_state "raised"
  // at WARN, and false gives OK with "cleared". The last case casts -12 into the enum to show that
  // a value outside the named ones is still printed, sign and all.
  Case const cases[] = {
      {pelno::sdk::SystemShutdown, std::nullopt, DiagnosticStatus::WARN, "Sensor alert event", {{"alert_code", "5"}}},
      {pelno::sdk::EyeSafety,
       true,
       DiagnosticStatus::WARN,
       "Sensor alert raised",
       {{"alert_code", "3"}, {"alert_state", "raised"}}},
      {pelno::sdk::SystemShutdown,
       false,
       DiagnosticStatus::OK,
       "Sensor alert cleared",
       {{"alert_code", "5"}, {"alert_state", "cleared"}}},
      {static_cast<pelno::sdk::Alert>(-12),
       true,
       DiagnosticStatus::WARN,
       "Sensor alert raised",
       {{"alert_code", "-12"}, {"alert_state", "raised"}}},
  };
  for (auto const& c : cases) {
    // Message plus alert code names the failing case, since the two SystemShutdown rows differ
    // only in message and state.
    SCOPED_TRACE(c.message + std::string(" ") + c.values[0].second);
    auto const status = alertToDiagnostic(c.alert, c.state, "lidar");
    EXPECT_EQ(status.level, c.level);
    EXPECT_EQ(status.name, "lidar: Sensor Alert");
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(status.hardware_id, "lidar");
    EXPECT_EQ(ValuesOf(status), c.values);
  }
}

TEST(Diagnostics, SensorErrorStatusCarriesTheCode) {
  auto const status = sensorErrorToDiagnostic(pelno::sdk::COMMAND_TIMED_OUT, "10.10.100.11");
  EXPECT_EQ(status.level, DiagnosticStatus::ERROR);
  EXPECT_EQ(status.name, "10.10.100.11: Sensor Error");
  EXPECT_EQ(status.message, "Sensor reported error");
  EXPECT_EQ(status.hardware_id, "10.10.100.11");
  EXPECT_EQ(ValuesOf(status), (Values{{"error_code", "29"}}));
}

TEST(Diagnostics, EmptyNameLeavesOnlyTheSuffix) {
  pelno::sdk::Exception const error(std::string("x"), pelno::sdk::TCP_ERROR);
  // A braced list bound to auto makes a std::initializer_list of the three statuses, so one loop
  // checks all of them.
  auto const statuses = {exceptionToDiagnostic(error, ""), alertToDiagnostic(pelno::sdk::Power, std::nullopt, ""),
                         sensorErrorToDiagnostic(pelno::sdk::CONNECTION_FAILED, "")};
  std::vector<std::string> names;
  for (auto const& status : statuses) {
    names.push_back(status.name);
    EXPECT_EQ(status.hardware_id, "");
  }
  // With an empty id the name starts with the separator, for example ": SDK Exception".
  EXPECT_EQ(names, (std::vector<std::string>{": SDK Exception", ": Sensor Alert", ": Sensor Error"}));
}

}  // namespace
