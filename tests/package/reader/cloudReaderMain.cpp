// Reads the line and frame messages of a lidar node from a process of its own, for a
// test that compares them with what a reader in the node's process got.
// Usage: pelno_test_cloud_reader <node's full name>
// Prints "ready" once both subscriptions have found the node's publishers, then
// "line <stamp ns> <digest>" or "frame <stamp ns> <digest>" for each message; ends on
// Ctrl-C.
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "cloudDigest.h"
#include "rclcpp/rclcpp.hpp"

namespace {

std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  // Its own Ctrl-C handler, which only sets a flag: rclcpp's logs from the signal.
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <node's full name>\n", argv[0]);
    return 2;
  }
  std::string const node = argv[1];
  auto reader = std::make_shared<rclcpp::Node>("pelno_test_cloud_reader");
  using sensor_msgs::msg::PointCloud2;
  auto print = [](char const* kind) {
    return [kind](std::shared_ptr<PointCloud2 const> cloud) {
      std::printf("%s %" PRId64 " %" PRIu64 "\n", kind, pelno::test::StampNs(*cloud), pelno::test::CloudDigest(*cloud));
      std::fflush(stdout);
    };
  };
  auto const qos = rclcpp::QoS(rclcpp::KeepLast(1000)).reliable();
  auto lines = reader->create_subscription<PointCloud2>(node + "/points_line", qos, print("line"));
  auto frames = reader->create_subscription<PointCloud2>(node + "/points_frame", qos, print("frame"));
  rclcpp::TimerBase::SharedPtr ready;
  ready = reader->create_wall_timer(std::chrono::milliseconds(10), [&] {
    if (lines->get_publisher_count() == 0 || frames->get_publisher_count() == 0) return;
    std::printf("ready\n");
    std::fflush(stdout);
    ready->cancel();
  });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(reader);
  while (!interrupted) executor.spin_once(std::chrono::milliseconds(100));
  executor.remove_node(reader);
  rclcpp::shutdown();
  return 0;
}
