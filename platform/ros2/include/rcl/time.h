/*
 * C declarations of the rcl time types, each an alias of its rcutils counterpart, plus the kinds
 * of clock and the unit conversion macros.
 */
#pragma once

#include "rcutils/time.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef rcutils_time_point_value_t rcl_time_point_value_t;
typedef rcutils_duration_value_t rcl_duration_value_t;

/* RCL_CLOCK_UNINITIALIZED is 0, so a zeroed value means no clock type. */
typedef enum rcl_clock_type_e {
  RCL_CLOCK_UNINITIALIZED = 0,
  RCL_ROS_TIME,
  RCL_SYSTEM_TIME,
  RCL_STEADY_TIME
} rcl_clock_type_t;

#define RCL_S_TO_NS RCUTILS_S_TO_NS
#define RCL_MS_TO_NS RCUTILS_MS_TO_NS
#define RCL_US_TO_NS RCUTILS_US_TO_NS
#define RCL_NS_TO_S RCUTILS_NS_TO_S

#ifdef __cplusplus
}
#endif
