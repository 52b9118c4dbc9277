#pragma once

#include <functional>
#include <memory>

#include "ros2_standin/testing.hpp"

namespace ros2_standin::detail {

using LogSink = std::function<void(const testing::LogLine& line)>;

// Every line written from now on also reaches the sink, on the logging thread, while
// the returned handle lives.
std::shared_ptr<void> add_log_sink(LogSink sink);

}  // namespace ros2_standin::detail
