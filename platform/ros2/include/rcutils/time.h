/*
 * Nanosecond time types and unit conversions in signed 64-bit integers; RCUTILS_NS_TO_S truncates
 * toward zero, so 1500000000 gives 1 and -1500000000 gives -1.
 */
#pragma once

#include <stdint.h>

typedef int64_t rcutils_time_point_value_t;
typedef int64_t rcutils_duration_value_t;

#define RCUTILS_S_TO_NS(seconds) ((seconds) * (1000LL * 1000LL * 1000LL))
#define RCUTILS_MS_TO_NS(milliseconds) ((milliseconds) * (1000LL * 1000LL))
#define RCUTILS_US_TO_NS(microseconds) ((microseconds) * 1000LL)
#define RCUTILS_NS_TO_S(nanoseconds) ((nanoseconds) / (1000LL * 1000LL * 1000LL))
