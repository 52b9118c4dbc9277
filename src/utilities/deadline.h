#pragma once

#include <chrono>

namespace pelno::utilities {

// The steady-clock time timeoutMs from now. Saturates at the clock's end instead
// of overflowing, so any timeout a caller passes means "at most that long".
inline std::chrono::steady_clock::time_point DeadlineAfter(unsigned long timeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto const now = Clock::now();
  auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (timeoutMs >= static_cast<unsigned long long>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeoutMs));
}

}  // namespace pelno::utilities
