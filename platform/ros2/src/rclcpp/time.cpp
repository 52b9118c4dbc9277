/*
 * Implements Duration and Time arithmetic, their conversion to and from second and nanosecond
 * messages, and a Clock that reads the steady clock, the system clock or a process-wide ROS time
 * override. Both types store one signed 64-bit nanosecond count. Sums and differences are checked
 * and throw on overflow rather than wrap. Time also carries a clock type, and comparing or
 * subtracting two times requires matching types. The override lives in two atomics that
 * set_ros_time_override writes and Clock::now reads for ROS-time clocks.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "rclcpp/clock.hpp"
#include "rclcpp/duration.hpp"
#include "ros2_standin/ros_time_override.hpp"
#include "rclcpp/time.hpp"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Whole seconds and a non-negative remainder, so -1 ns is -1 s + 999999999 ns.
template <typename Message>
Message split_nanoseconds(int64_t nanoseconds) {
  // Integer division truncates toward zero, so negative counts need the adjustment below; a
  // positive count such as 2500000000 ns simply gives sec 2 and nanosec 500000000.
  int64_t seconds = nanoseconds / kNanosecondsPerSecond;
  int64_t remainder = nanoseconds % kNanosecondsPerSecond;
  if (remainder < 0) {
    seconds -= 1;
    remainder += kNanosecondsPerSecond;
  }
  Message message;
  message.sec = static_cast<int32_t>(seconds);
  message.nanosec = static_cast<uint32_t>(remainder);
  return message;
}

int64_t checked_add(int64_t a, int64_t b, const char* what) {
  int64_t sum = 0;
  // The builtin reports overflow instead of wrapping, e.g. INT64_MAX plus 1 throws overflow_error
  // with the given message.
  if (__builtin_add_overflow(a, b, &sum)) throw std::overflow_error(what);
  return sum;
}

int64_t checked_sub(int64_t a, int64_t b, const char* what) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) throw std::overflow_error(what);
  return difference;
}

void require_same_clock(rcl_clock_type_t a, rcl_clock_type_t b, const char* what) {
  if (a != b) {
    // The message shows both clock types as numbers to make the mismatch visible.
    throw std::runtime_error(std::string(what) + " [" + std::to_string(a) + " != " + std::to_string(b) + "]");
  }
}

// Flag and value are separate atomics. The value is written before the flag is raised, so a reader
// that sees the flag set also sees the new time.
std::atomic<bool> g_ros_time_active{false};
std::atomic<int64_t> g_ros_time{0};

}  // namespace

namespace ros2_standin::detail {

void set_ros_time_override(std::optional<int64_t> nanoseconds) {
  // Passing nullopt only lowers the flag; the last value stays stored but is no longer reported.
  if (nanoseconds) g_ros_time = *nanoseconds;
  g_ros_time_active = nanoseconds.has_value();
}

std::optional<int64_t> ros_time_override() {
  if (!g_ros_time_active) return std::nullopt;
  return g_ros_time.load();
}

}  // namespace ros2_standin::detail

namespace rclcpp {

// Negative seconds give a negative duration, e.g. sec -1 and nanosec 500000000 give -500000000 ns.
Duration::Duration(int32_t seconds, uint32_t nanoseconds)
    : nanoseconds_(RCL_S_TO_NS(static_cast<int64_t>(seconds)) + nanoseconds) {}

Duration::Duration(std::chrono::nanoseconds nanoseconds) : nanoseconds_(nanoseconds.count()) {}

Duration::Duration(const builtin_interfaces::msg::Duration& duration_msg)
    : Duration(duration_msg.sec, duration_msg.nanosec) {}

Duration::operator builtin_interfaces::msg::Duration() const {
  return split_nanoseconds<builtin_interfaces::msg::Duration>(nanoseconds_);
}

Duration Duration::operator+(const Duration& rhs) const {
  return from_nanoseconds(checked_add(nanoseconds_, rhs.nanoseconds_, "addition leads to int64_t overflow"));
}

Duration Duration::operator-(const Duration& rhs) const {
  return from_nanoseconds(checked_sub(nanoseconds_, rhs.nanoseconds_, "duration subtraction leads to int64_t overflow"));
}

Duration Duration::operator*(double scale) const {
  // The product is formed in long double and range-checked before the cast back, so a product
  // outside int64_t, or a NaN or infinite scale, throws overflow_error.
  const long double scaled = static_cast<long double>(nanoseconds_) * scale;
  if (!std::isfinite(scale) || scaled > static_cast<long double>(std::numeric_limits<int64_t>::max()) ||
      scaled < static_cast<long double>(std::numeric_limits<int64_t>::min())) {
    throw std::overflow_error("duration scaling leads to int64_t overflow");
  }
  return from_nanoseconds(static_cast<int64_t>(scaled));
}

double Duration::seconds() const { return static_cast<double>(nanoseconds_) * 1e-9; }

Duration Duration::max() { return Duration(std::numeric_limits<int32_t>::max(), 999999999); }

// The cast truncates toward zero, so 1.9e-9 s becomes 1 ns and -1.9e-9 s becomes -1 ns.
Duration Duration::from_seconds(double seconds) { return from_nanoseconds(static_cast<int64_t>(seconds * 1e9)); }

Duration Duration::from_nanoseconds(rcl_duration_value_t nanoseconds) {
  Duration duration;
  duration.nanoseconds_ = nanoseconds;
  return duration;
}

Time::Time(int32_t seconds, uint32_t nanoseconds, rcl_clock_type_t clock_type) : clock_type_(clock_type) {
  // Construction from seconds and nanoseconds refuses a negative seconds field.
  if (seconds < 0) throw std::runtime_error("cannot store a negative time point in rclcpp::Time");
  nanoseconds_ = RCL_S_TO_NS(static_cast<int64_t>(seconds)) + nanoseconds;
}

Time::Time(int64_t nanoseconds, rcl_clock_type_t clock_type) : nanoseconds_(nanoseconds), clock_type_(clock_type) {}

Time::Time(const builtin_interfaces::msg::Time& time_msg, rcl_clock_type_t clock_type)
    : Time(time_msg.sec, time_msg.nanosec, clock_type) {}

Time::operator builtin_interfaces::msg::Time() const {
  return split_nanoseconds<builtin_interfaces::msg::Time>(nanoseconds_);
}

// Replaces the whole object, clock type included, with a Time built from the message.
Time& Time::operator=(const builtin_interfaces::msg::Time& time_msg) { return *this = Time(time_msg); }

bool Time::operator==(const Time& rhs) const {
  // Throws runtime_error when the clock types differ instead of comparing counts taken from
  // different sources.
  require_same_clock(clock_type_, rhs.clock_type_, "can't compare times with different time sources");
  return nanoseconds_ == rhs.nanoseconds_;
}

bool Time::operator!=(const Time& rhs) const { return !(*this == rhs); }

bool Time::operator<(const Time& rhs) const {
  require_same_clock(clock_type_, rhs.clock_type_, "can't compare times with different time sources");
  return nanoseconds_ < rhs.nanoseconds_;
}

// These are built on operator<, so every comparison makes the same clock check.
bool Time::operator<=(const Time& rhs) const { return !(rhs < *this); }
bool Time::operator>=(const Time& rhs) const { return !(*this < rhs); }
bool Time::operator>(const Time& rhs) const { return rhs < *this; }

Time Time::operator+(const Duration& rhs) const {
  // The result keeps this time's clock type, since durations carry none.
  return Time(checked_add(nanoseconds_, rhs.nanoseconds(), "addition leads to int64_t overflow"), clock_type_);
}

Duration Time::operator-(const Time& rhs) const {
  require_same_clock(clock_type_, rhs.clock_type_, "can't subtract times with different time sources");
  return Duration::from_nanoseconds(
      checked_sub(nanoseconds_, rhs.nanoseconds_, "time subtraction leads to int64_t overflow"));
}

Time Time::operator-(const Duration& rhs) const {
  return Time(checked_sub(nanoseconds_, rhs.nanoseconds(), "time subtraction leads to int64_t overflow"),
              clock_type_);
}

Time& Time::operator+=(const Duration& rhs) { return *this = *this + rhs; }
Time& Time::operator-=(const Duration& rhs) { return *this = *this - rhs; }

double Time::seconds() const { return static_cast<double>(nanoseconds_) * 1e-9; }

Time Time::max(rcl_clock_type_t clock_type) { return Time(std::numeric_limits<int32_t>::max(), 999999999, clock_type); }

Time operator+(const Duration& lhs, const Time& rhs) { return rhs + lhs; }

Clock::Clock(rcl_clock_type_t clock_type) : clock_type_(clock_type) {}

// Steady clocks read std::chrono::steady_clock. ROS-time clocks use the override while it is
// active and otherwise fall back to the system clock, as every other clock type does.
Time Clock::now() const {
  if (clock_type_ == RCL_STEADY_TIME) {
    return Time(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count(),
                clock_type_);
  }
  if (clock_type_ == RCL_ROS_TIME) {
    if (const auto simulated = ros2_standin::detail::ros_time_override()) return Time(*simulated, clock_type_);
  }
  return Time(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count(),
      clock_type_);
}

// True only for a ROS-time clock while an override is set.
bool Clock::ros_time_is_active() const {
  return clock_type_ == RCL_ROS_TIME && ros2_standin::detail::ros_time_override().has_value();
}

}  // namespace rclcpp
