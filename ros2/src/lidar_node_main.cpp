#include <memory>

#include "large_buffers.hpp"
#include "sdk_log_folder.hpp"
#include "pelno_ros2/lidar_node.hpp"
#include "rclcpp/rclcpp.hpp"

// The node waits unconfigured: configure and activate come through its lifecycle services.
int main(int argc, char** argv) {
  pelno_ros2::keepLargeBuffersMapped();
  rclcpp::init(argc, argv);
  pelno_ros2::keepSdkLogInRosLogDirectory("pelno_lidar_node");
  auto node = std::make_shared<pelno_ros2::PelnoLidarNode>(rclcpp::NodeOptions());
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node->get_node_base_interface());
  executor.spin();
  rclcpp::shutdown();
  return 0;
}
