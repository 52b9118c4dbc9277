/*
 * Names the sensor states as fixed integers, Unknown through Error.
 */
#pragma once

namespace pelno::sdk {

enum SensorState : int {
  Unknown = 0,
  UnInitialized = 1,
  Idle = 2,
  Running = 3,
  Error = 4,
};

}  // namespace pelno::sdk
