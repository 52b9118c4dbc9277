#pragma once

namespace pelno::sdk {

// Delivered with a std::optional<bool>: true raised, false cleared, empty for an
// event without a state.
enum Alert : int {
  Temperature = 0,
  Power = 1,
  Voltage = 2,
  EyeSafety = 3,
  Humidity = 4,
  SystemShutdown = 5,
};

}  // namespace pelno::sdk
