/*
 * A signed span of time held as one count of nanoseconds. It is built from seconds and
 * nanoseconds, any std::chrono duration or the message type, and converts back to the message.
 * Comparisons compare that count directly.
 */
#pragma once

#include <chrono>
#include <cstdint>

#include "builtin_interfaces/msg/duration.hpp"
#include "rcl/time.h"

namespace rclcpp {

class Duration {
 public:
  Duration(int32_t seconds, uint32_t nanoseconds);
  explicit Duration(std::chrono::nanoseconds nanoseconds);
  // Any chrono duration converts implicitly by a cast to nanoseconds; for example milliseconds(3)
  // becomes 3000000, and a unit finer than a nanosecond is truncated.
  template <class Rep, class Period>
  Duration(const std::chrono::duration<Rep, Period>& duration)  // NOLINT: implicit as in rclcpp
      : Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(duration)) {}
  Duration(const builtin_interfaces::msg::Duration& duration_msg);  // NOLINT: implicit as in rclcpp
  Duration(const Duration& rhs) = default;
  Duration& operator=(const Duration& rhs) = default;

  operator builtin_interfaces::msg::Duration() const;

  bool operator==(const Duration& rhs) const { return nanoseconds_ == rhs.nanoseconds_; }
  bool operator!=(const Duration& rhs) const { return nanoseconds_ != rhs.nanoseconds_; }
  bool operator<(const Duration& rhs) const { return nanoseconds_ < rhs.nanoseconds_; }
  bool operator<=(const Duration& rhs) const { return nanoseconds_ <= rhs.nanoseconds_; }
  bool operator>(const Duration& rhs) const { return nanoseconds_ > rhs.nanoseconds_; }
  bool operator>=(const Duration& rhs) const { return nanoseconds_ >= rhs.nanoseconds_; }
  Duration operator+(const Duration& rhs) const;
  Duration operator-(const Duration& rhs) const;
  Duration operator*(double scale) const;

  rcl_duration_value_t nanoseconds() const { return nanoseconds_; }
  double seconds() const;

  static Duration max();
  static Duration from_seconds(double seconds);
  static Duration from_nanoseconds(rcl_duration_value_t nanoseconds);

  // duration_cast truncates toward zero, so 1999999 nanoseconds becomes 1 as milliseconds and
  // -1999999 becomes -1.
  template <class DurationT>
  DurationT to_chrono() const {
    return std::chrono::duration_cast<DurationT>(std::chrono::nanoseconds(nanoseconds_));
  }

 private:
  // Private, so outside code makes a Duration only from a value or the static factories.
  Duration() = default;

  rcl_duration_value_t nanoseconds_{0};
};

}  // namespace rclcpp
