#include <gtest/gtest.h>
#include <sys/wait.h>

#include <arv.h>

#include <chrono>
#include <fstream>
#include <string>

#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "support/aravis/emulatorGenicam.h"
#include "support/aravis/gigeEmulator.h"
#include "support/childProcess.h"
#include "support/processFixtures.h"
#include "support/ros/nodeProgram.h"

namespace {

using namespace std::chrono_literals;
using pelno::test::ChildProcess;
using pelno::test::NodeProgram;
using pelno::test::TestNamespace;
using pelno::test::WaitUntil;

// Whether a GigE Vision discovery on this namespace's loopback finds a camera.
bool CameraAnswers() {
  arv_update_device_list();
  bool const found = arv_get_n_devices() > 0;
  arv_shutdown();
  return found;
}

TEST_F(NodeProgram, CameraNodeStreamsFromAnEmulatorProcessAndEndsOnCtrlC) {
  pelno::test::RequireLoopbackOnly();
  pelno::test::TemporaryFolder folder;
  auto const genicam = folder.Path() / "emulator-genicam.xml";
  std::ofstream(genicam) << pelno::test::WithDriverFeatures(pelno::test::EmulatorGenicam());
  ChildProcess emulator({PELNO_CAMERA_EMULATOR_PROGRAM, "-i", "127.0.0.1", "-s", "PELNO-EMU-2", "-g", genicam.string()});
  ASSERT_TRUE(WaitUntil(CameraAnswers, 20s)) << emulator.Output();

  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  auto& infos = Capture<sensor_msgs::msg::CameraInfo>(name, "camera_info");
  ChildProcess node({PELNO_CAMERA_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "camera_ip:=127.0.0.1"});
  ConfigureAndActivate(name, images, infos);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(images.waitForCount(3)) << node.Output();
  EXPECT_TRUE(infos.waitForCount(3)) << node.Output();
  if (auto const image = images.last()) {
    EXPECT_EQ(image->encoding, "rgb8");
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    EXPECT_EQ(image->data.size(), size_t{image->step} * image->height);
  }

  ExpectCleanEnd(node, "Pelno Camera Node");
  int const status = emulator.Interrupt();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << emulator.Output();
}

}  // namespace
