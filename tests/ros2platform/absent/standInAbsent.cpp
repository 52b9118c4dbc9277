/*
 * Registers one always-skipped test for builds that use a real ROS 2 install.
 */
#include <gtest/gtest.h>

TEST(Ros2StandIn, NotBuilt) { GTEST_SKIP() << "a real ROS 2 install is used; platform/ros2 is not built"; }
