/*
 * Registers one skipped test in place of the node tests.
 */
#include <gtest/gtest.h>

TEST(Nodes, NotBuilt) { GTEST_SKIP() << "the node tests drive the nodes through the ROS 2 stand-in's test hooks"; }
