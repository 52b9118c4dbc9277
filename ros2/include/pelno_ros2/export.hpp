#pragma once

// Marks what libpelno_ros2_utils exports; everything else stays hidden.
#define PELNO_ROS2_UTILS_API __attribute__((visibility("default")))
