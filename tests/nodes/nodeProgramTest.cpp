#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/ros/rosHarness.h"

namespace {

// Built against a real Arena SDK there is no simulated camera to give the camera node
// (the header is only looked for: including it leaves the whole file out of such builds).
#if __has_include(<ArenaSimControl.h>)
constexpr bool SIMULATED_CAMERAS = true;
#else
constexpr bool SIMULATED_CAMERAS = false;
#endif

using namespace std::chrono_literals;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using pelno::test::ChildProcess;
using pelno::test::NodeClient;
using pelno::test::TestNamespace;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;

// The test's side: a client node spinning on a thread, in the namespace the node
// programs are started in.
class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<rclcpp::Node>("pelno_test_client", TestNamespace());
    spin.emplace();
    spin->Add(client->get_node_base_interface());
    spin->Start();
  }
  void TearDown() override {
    // Clients and subscriptions go while no wait set holds them (see NodeClient).
    spin.reset();
    remote.reset();
    captures.clear();
    client.reset();
  }

  // A capture of a topic of the node, kept until the end of the test.
  template <typename Message>
  TopicCapture<Message>& Capture(std::string const& node, std::string const& relative) {
    auto capture = std::make_shared<TopicCapture<Message>>(*client, TestNamespace() + "/" + node + "/" + relative);
    captures.push_back(capture);
    return *capture;
  }

  // Configures and activates the node in the program through its lifecycle services,
  // with the captures matched to its publishers (created on configure) in between.
  template <typename... Captures>
  void ConfigureAndActivate(std::string const& node, Captures const&... matched) {
    remote.emplace(client, TestNamespace() + "/" + node);
    ASSERT_TRUE(remote->WaitUntilAnswering(30s));
    ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
    ASSERT_TRUE(WaitUntil([&] { return ((matched.publishers() == 1) && ...); }, 10s));
    ASSERT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE);
  }

  // Ctrl-C ends the program cleanly: exit status 0, the node destroyed.
  static void ExpectCleanEnd(ChildProcess& program, std::string const& title) {
    int const status = program.Interrupt();
    std::string const output = program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
    auto const shutdown = output.find(title + " shutting down");
    auto const destroyed = output.find(title + " destroyed");
    EXPECT_NE(shutdown, std::string::npos) << output;
    EXPECT_NE(destroyed, std::string::npos) << output;
    EXPECT_LT(shutdown, destroyed);
  }

  pelno::test::RosContext context;
  rclcpp::Node::SharedPtr client;
  std::optional<pelno::test::SpinThread> spin;
  std::optional<NodeClient> remote;
  std::vector<std::shared_ptr<void>> captures;
};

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

TEST_F(NodeProgram, CameraNodeStreamsFromASimulatedCameraAndEndsOnCtrlC) {
  if (!SIMULATED_CAMERAS) GTEST_SKIP() << "needs the simulated camera platform";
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

}  // namespace
