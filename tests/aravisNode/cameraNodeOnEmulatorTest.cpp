#include <gtest/gtest.h>
#include <sys/wait.h>

#include <arv.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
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

// Whether a GigE Vision discovery on this namespace's loopback finds the emulator;
// aravis lets go of what it found each time.
bool CameraAnswers() {
  bool const found = pelno::test::CameraAnswersAt("127.0.0.1");
  arv_shutdown();
  return found;
}

// aravis's camera emulator as a program on 127.0.0.1, with the driver's features,
// once it answers; null, with the failure added, when it does not.
std::unique_ptr<ChildProcess> StartEmulator(pelno::test::TemporaryFolder const& folder, std::string const& serial,
                                            std::vector<std::string> const& options = {}) {
  pelno::test::RequireLoopbackOnly();
  auto const genicam = pelno::test::WriteEmulatorGenicam(folder.Path());
  std::vector<std::string> command{PELNO_CAMERA_EMULATOR_PROGRAM, "-i", "127.0.0.1", "-s", serial, "-g",
                                   genicam.string()};
  command.insert(command.end(), options.begin(), options.end());
  auto emulator = std::make_unique<ChildProcess>(command);
  if (WaitUntil(CameraAnswers, 20s)) return emulator;
  ADD_FAILURE() << "the emulator does not answer\n" << emulator->Output();
  return nullptr;
}

// pelno_camera_node as a program in the test's namespace, at the emulator's address.
std::vector<std::string> CameraNode(std::vector<std::string> const& parameters = {}) {
  std::vector<std::string> command{PELNO_CAMERA_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                                   "camera_ip:=127.0.0.1"};
  for (auto const& parameter : parameters) {
    command.push_back("-p");
    command.push_back(parameter);
  }
  return command;
}

TEST_F(NodeProgram, CameraNodeStreamsFromAnEmulatorProcessAndEndsOnCtrlC) {
  pelno::test::TemporaryFolder folder;
  auto const emulator = StartEmulator(folder, "PELNO-EMU-2");
  ASSERT_TRUE(emulator);

  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  auto& infos = Capture<sensor_msgs::msg::CameraInfo>(name, "camera_info");
  ChildProcess node(CameraNode());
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
  int const status = emulator->Interrupt();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << emulator->Output();
}

// A lossy link (the emulator loses 2 % of its stream's packets): the broken frames
// are dropped, said in the node's log at most every 10 s with their count and cause,
// and counted in the health status, never one line a frame.
TEST_F(NodeProgram, CameraNodeCountsAndReportsTheFramesALossyLinkBreaks) {
  pelno::test::TemporaryFolder folder;
  // -r: packets lost in a thousand.
  auto const emulator = StartEmulator(folder, "PELNO-EMU-4", {"-r", "20"});
  ASSERT_TRUE(emulator);

  std::string const name = "pelno_camera_node";
  auto& diagnostics = Capture<diagnostic_msgs::msg::DiagnosticArray>(name, "diagnostics");
  ChildProcess node(CameraNode());
  ConfigureAndActivate(name, diagnostics);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(node.WaitForLine("Dropped ", 20s)) << node.Output();
  auto const lossReported = [&] {
    for (auto const& array : diagnostics.messages()) {
      for (auto const& status : array.status) {
        if (status.message.find("camera frames dropped (") == std::string::npos) continue;
        for (auto const& value : status.values) {
          if (value.key == "images dropped" && value.value.find(" incomplete") != std::string::npos) return true;
        }
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(lossReported, 20s)) << node.Output();
  std::string const output = node.Output();
  EXPECT_NE(output.find(" incomplete (packets lost on the way)"), std::string::npos) << output;
  EXPECT_EQ(output.find("dropping frame"), std::string::npos) << output;

  ExpectCleanEnd(node, "Pelno Camera Node");
}

// A pixel format the camera has no mosaic for is refused with what it offers.
TEST_F(NodeProgram, CameraNodeRefusesAPixelFormatTheCameraCannotDeliver) {
  pelno::test::TemporaryFolder folder;
  auto const emulator = StartEmulator(folder, "PELNO-EMU-5");
  ASSERT_TRUE(emulator);

  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  ChildProcess node(CameraNode({"pixel_format:=RGB12"}));
  ConfigureAndActivate(name, images);
  if (HasFatalFailure()) return;
  auto const refusal = node.WaitForLine("Failed to reinitialize camera: ", 20s);
  ASSERT_TRUE(refusal) << node.Output();
  EXPECT_NE(refusal->find("Camera cannot deliver pixel format RGB12: it needs BayerRG12 from the camera, which "
                          "offers "),
            std::string::npos)
      << *refusal;
  EXPECT_NE(refusal->find("(pixel formats it can deliver: BayerRG8, RGB8)"), std::string::npos) << *refusal;
  EXPECT_EQ(images.count(), 0u);

  ExpectCleanEnd(node, "Pelno Camera Node");
}

// The camera process dies while the node streams (aravis takes some seconds to call
// the camera lost); a new one at the same address is found and streams again without
// any call.
TEST_F(NodeProgram, CameraNodeComesBackWhenItsCameraReturns) {
  pelno::test::RequireLoopbackOnly();
  pelno::test::TemporaryFolder folder;
  auto const genicam = pelno::test::WriteEmulatorGenicam(folder.Path());
  std::vector<std::string> const emulatorCommand{PELNO_CAMERA_EMULATOR_PROGRAM, "-i", "127.0.0.1", "-s",
                                                 "PELNO-EMU-3", "-g", genicam.string()};
  std::optional<ChildProcess> emulator(std::in_place, emulatorCommand);
  ASSERT_TRUE(WaitUntil(CameraAnswers, 20s)) << emulator->Output();

  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  ChildProcess node(CameraNode());
  ConfigureAndActivate(name, images);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(images.waitForCount(3)) << node.Output();

  emulator->Kill();
  ASSERT_TRUE(node.WaitForLine("Lost the camera at 127.0.0.1", 30s)) << node.Output();
  emulator.emplace(emulatorCommand);
  size_t const before = images.count();
  EXPECT_TRUE(images.waitForCount(before + 3, 60s)) << node.Output();
  EXPECT_TRUE(node.WaitForLine("Reconnected to camera at 127.0.0.1")) << node.Output();

  ExpectCleanEnd(node, "Pelno Camera Node");
}

}  // namespace
