#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/childProcess.h"
#include "support/ros/nodeProgram.h"

namespace {

using pelno::test::ChildProcess;
using pelno::test::NodeProgram;
using pelno::test::TestNamespace;

TEST_F(NodeProgram, LidarNodeStreamsFromASensorProcessAndEndsOnCtrlC) {
  // Port 0: the fake sensor picks a free one and says which.
  ChildProcess sensor({PELNO_FAKE_SENSOR_PROGRAM, "0", "2000"});
  auto const port = sensor.WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor.Output();

  std::string const name = "pelno_lidar_node";
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(name, "points_line");
  auto& frames = Capture<sensor_msgs::msg::PointCloud2>(name, "points_frame");
  ChildProcess node({PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + *port});
  ConfigureAndActivate(name, lines, frames);
  if (HasFatalFailure()) return;

  // A frame is published once the first line of the next one arrives.
  EXPECT_TRUE(lines.waitForCount(10)) << node.Output();
  EXPECT_TRUE(frames.waitForCount(1)) << node.Output();
  if (auto const frame = frames.last()) {
    EXPECT_GT(frame->height, 1u);
  }

  ExpectCleanEnd(node, "Pelno Lidar Node");
  int const sensorStatus = sensor.Interrupt();
  EXPECT_TRUE(WIFEXITED(sensorStatus) && WEXITSTATUS(sensorStatus) == 0) << sensorStatus << "\n" << sensor.Output();
}

// The sensor process dies while the node streams; a new one on the same port is found
// and streams again without any call. With the sensor dead, Ctrl-C ends the node at once.
TEST_F(NodeProgram, LidarNodeComesBackAfterItsSensorProcessDies) {
  std::optional<ChildProcess> sensor(std::in_place, std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, "0", "500"});
  auto const port = sensor->WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor->Output();

  std::string const name = "pelno_lidar_node";
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(name, "points_line");
  ChildProcess node({PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + *port});
  ConfigureAndActivate(name, lines);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(lines.waitForCount(5)) << node.Output();

  sensor->Kill();
  ASSERT_TRUE(node.WaitForLine("Lost the sensor at 127.0.0.1:" + *port)) << node.Output();
  sensor.emplace(std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, *port, "500"});
  ASSERT_TRUE(sensor->WaitForLine("listening on 127.0.0.1:")) << sensor->Output();
  size_t const before = lines.count();
  EXPECT_TRUE(lines.waitForCount(before + 5, std::chrono::seconds(15))) << node.Output();
  EXPECT_TRUE(node.WaitForLine("Reconnected to sensor at 127.0.0.1:" + *port)) << node.Output();

  sensor->Kill();
  ASSERT_TRUE(node.WaitForOccurrences("Lost the sensor at 127.0.0.1:" + *port, 2)) << node.Output();
  auto const interrupted = std::chrono::steady_clock::now();
  ExpectCleanEnd(node, "Pelno Lidar Node");
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(1));
}

// Only the simulated platform has cameras to give the camera node here (the header is
// only looked for: including it would leave the whole file out of other builds).
#if __has_include(<ArenaSimControl.h>)
TEST_F(NodeProgram, CameraNodeStreamsFromASimulatedCameraAndEndsOnCtrlC) {
  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  auto& infos = Capture<sensor_msgs::msg::CameraInfo>(name, "camera_info");
  ChildProcess node({PELNO_CAMERA_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "camera_ip:=192.168.10.3"},
                    {"ARENA_SIM_CAMERAS=192.168.10.3,CAM-0001,50"});
  ConfigureAndActivate(name, images, infos);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(images.waitForCount(3)) << node.Output();
  EXPECT_TRUE(infos.waitForCount(3)) << node.Output();
  if (auto const image = images.last()) {
    EXPECT_EQ(image->encoding, "rgb8");
    EXPECT_EQ(image->data.size(), size_t{image->step} * image->height);
  }

  ExpectCleanEnd(node, "Pelno Camera Node");
}
#endif

}  // namespace
