#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "nodes/nodeFixture.h"
#include "pelno_ros2/lidar_node.hpp"
#include "support/fakeSensor.h"

namespace {

using lifecycle_msgs::msg::State;
using pelno::test::FakeSensor;
using pelno_ros2::PelnoLidarNode;

constexpr char NODE[] = "pelno_lidar_node";

class LidarNode : public pelno::test::NodeFixture<PelnoLidarNode> {
 protected:
  LidarNode() : NodeFixture(NODE) {}

  void SetUp() override {
    NodeFixture::SetUp();
    sensor.AnswerLikeASensor();
  }

  FakeSensor sensor;
};

TEST_F(LidarNode, ConfigureReadsDefaultsAndRefusesBadValuesUntilMended) {
  Make({});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->get_parameter("sensor_ip").as_string(), "10.10.100.11");
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4000);
  EXPECT_EQ(node->get_parameter("frame_id").as_string(), "pelno_lidar");
  EXPECT_EQ(node->get_parameter("buffer_size").as_int(), 224);
  EXPECT_EQ(sensor.Connections(), 0u);
  EXPECT_EQ(Call("~/start_sensor")->message, "Sensor not initialized");

  struct Case {
    rclcpp::Parameter bad;
    rclcpp::Parameter good;
    std::string line;
  };
  Case const cases[] = {
      {{"sensor_ip", "10.10.100.256"}, {"sensor_ip", "10.10.100.11"}, "Invalid sensor IP address: 10.10.100.256"},
      {{"sensor_port", 0}, {"sensor_port", 4000}, "Invalid sensor port: 0"},
      // Cut to 32 bits this would read as port 4000.
      {{"sensor_port", int64_t{4294971296}}, {"sensor_port", 4000}, "Invalid sensor port: 4294971296"},
      // A ring of one slot holds no point cloud at all.
      {{"buffer_size", 1}, {"buffer_size", 2}, "Invalid buffer size: 1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.line);
    log->clear();
    Make({c.bad});
    EXPECT_EQ(Configure(), State::PRIMARY_STATE_UNCONFIGURED);
    EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, c.line));
    EXPECT_FALSE(HasService("~/start_sensor"));

    Set(c.good);
    EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(Call("~/start_sensor")->message, "Sensor not initialized");
  }
}

}  // namespace
