#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "pelno_ros2/camera_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "ros2_standin/detail/graph.hpp"
#include "ros2_standin/testing.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "nodes/nodeFixture.h"
#include "support/logCapture.h"

namespace {

using namespace std::chrono_literals;
using diagnostic_msgs::msg::DiagnosticArray;
using diagnostic_msgs::msg::DiagnosticStatus;
using lifecycle_msgs::msg::State;
using pelno_ros2::PelnoCameraNode;
using ros2_standin::testing::TopicCapture;
using sensor_msgs::msg::CameraInfo;
using sensor_msgs::msg::Image;
using std_srvs::srv::Trigger;

constexpr char NODE[] = "pelno_camera_node";
constexpr char IP[] = "192.168.10.3";

// One simulated camera at IP, and a camera node pointed at it unless told otherwise.
class CameraNode : public pelno::test::NodeFixture<PelnoCameraNode> {
 protected:
  CameraNode() : NodeFixture(NODE) {}

  void SetUp() override {
    NodeFixture::SetUp();
    ArenaSim::Reset();
    // Keeps each Stop between frames short.
    ArenaSim::LimitImageWait(20ms);
    camera.emplace(ArenaSim::AddCamera(IP, "CAM-0001"));
  }
  void TearDown() override {
    node.reset();
    ArenaSim::Reset();
    NodeFixture::TearDown();
  }

  // A configured and activated node whose camera streams.
  void Streaming() {
    Make({{"camera_ip", IP}});
    EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
    EXPECT_TRUE(camera->IsStreaming());
  }

  std::optional<ArenaSim::SimulatedCamera> camera;
};

TEST_F(CameraNode, ConfigureDeclaresTheDefaultsAndContactsNoCamera) {
  auto atDefault = ArenaSim::AddCamera("10.10.100.12", "CAM-0002");
  Make({});

  EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->get_parameter("camera_ip").as_string(), "10.10.100.12");
  EXPECT_EQ(node->get_parameter("frame_id").as_string(), "pelno_camera");
  EXPECT_EQ(node->get_parameter("buffer_size").as_int(), 5);
  EXPECT_EQ(node->get_parameter("pixel_format").as_string(), "RGB8");
  EXPECT_EQ(node->get_parameter("exposure_time_us").as_int(), 0);
  EXPECT_FALSE(atDefault.IsOpen());
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Configuration complete"));
  // Services exist from configure on, the camera only from activation on.
  for (auto const* service : {"~/start_camera", "~/stop_camera"}) {
    auto const response = Call(service);
    EXPECT_FALSE(response->success);
    EXPECT_EQ(response->message, "Camera not initialized");
  }
}

TEST_F(CameraNode, RejectedConfigureCreatesNothingAndSucceedsOnceMended) {
  struct Case {
    std::vector<rclcpp::Parameter> overrides;
    rclcpp::Parameter good;
    std::string line;
  };
  Case const cases[] = {
      {{{"camera_ip", "10.10.100"}}, {"camera_ip", IP}, "Invalid camera IP address: 10.10.100"},
      {{{"camera_ip", IP}, {"pixel_format", "rgb8"}}, {"pixel_format", "RGB8"}, "Invalid pixel format: rgb8"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.line);
    Make(c.overrides);

    EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_UNCONFIGURED);
    EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, c.line));
    EXPECT_THROW(Call("~/start_camera"), std::runtime_error);

    // The parameters stay declared: a second configure reads the mended value.
    ASSERT_TRUE(node->set_parameter(c.good).successful);
    EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(Call("~/start_camera")->message, "Camera not initialized");
    node.reset();
    log.clear();
  }
}

TEST_F(CameraNode, ActivationWithoutACameraSucceedsAndSaysSo) {
  Make({{"camera_ip", "192.168.10.99"}});
  ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);

  EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(Count("Failed to reinitialize camera: "), 1u);
  EXPECT_EQ(Count("Camera started successfully"), 0u);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Activated without a streaming camera"));
  // The failed rebuild left its unconnected camera object; starting it fails.
  auto const response = Call("~/start_camera");
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->message.rfind("Failed to start: ", 0), 0u) << response->message;
  EXPECT_EQ(Count("Failed to start camera: "), 1u);
}

TEST_F(CameraNode, PublishesEachImageWithItsCameraInfo) {
  TopicCapture<Image> images("/pelno_camera_node/image_raw");
  TopicCapture<CameraInfo> infos("/pelno_camera_node/camera_info");
  Streaming();
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera started successfully"));

  camera->EmitFrame();
  ASSERT_TRUE(infos.waitForCount(1));
  Set({"frame_id", "camera_front"});
  camera->EmitFrame();
  ASSERT_TRUE(infos.waitForCount(2));

  auto const sent = images.messages();
  auto const info = infos.messages();
  ASSERT_EQ(sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].header.frame_id, i == 0 ? "pelno_camera" : "camera_front");
    EXPECT_EQ(sent[i].encoding, "rgb8");
    EXPECT_EQ(sent[i].width, 16u);
    EXPECT_EQ(sent[i].height, 12u);
    // Frame ids count from 1; the simulator stamps frame id x 50 ms.
    EXPECT_EQ(sent[i].header.stamp.nanosec, (i + 1) * 50'000'000u);

    CameraInfo expected;
    expected.header = sent[i].header;
    expected.height = 12;
    expected.width = 16;
    expected.distortion_model = "plumb_bob";
    EXPECT_EQ(info[i], expected);  // no distortion, matrices, binning or region
  }
  // The frame id changes without touching the camera.
  EXPECT_EQ(camera->StreamStarts(), 1u);
}

TEST_F(CameraNode, ExposureChangesApplyWhileStreamingOnly) {
  Streaming();

  Set({"exposure_time_us", 2000});
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 2000.0);
  EXPECT_EQ(camera->GetText("ExposureAuto"), "Off");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera exposure set to 2000 us"));

  // "0 or less" is no fixed exposure, not 2^32 - 1 microseconds.
  Set({"exposure_time_us", -1});
  EXPECT_EQ(camera->GetText("ExposureAuto"), "Continuous");
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 2000.0);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera exposure set to 0 us"));

  ASSERT_TRUE(Call("~/stop_camera")->success);
  camera->ClearWrites();
  Set({"exposure_time_us", 3000});
  EXPECT_TRUE(camera->Writes().empty());
  // Stored for the next rebuild, which applies it.
  Set({"buffer_size", 4});
  EXPECT_TRUE(camera->IsStreaming());
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 3000.0);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Set camera exposure to 3000 us"));
}

TEST_F(CameraNode, PixelFormatIsCheckedAtRunTimeAndRebuildsTheCamera) {
  TopicCapture<Image> images("/pelno_camera_node/image_raw");
  Streaming();

  Set({"pixel_format", "rgb8"});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "Invalid pixel format: rgb8"));
  EXPECT_EQ(camera->StreamStarts(), 1u);

  camera->SetStreamFormat(ArenaSim::Pfnc::BayerRG8, 16, 12);
  Set({"pixel_format", "BayerRG8"});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Parameter pixel_format changed to: BayerRG8"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Stopping camera for reinitialization..."));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera reinitialized successfully"));
  EXPECT_EQ(camera->StreamStarts(), 2u);
  camera->EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));
  EXPECT_EQ(images.last()->encoding, "bayer_rggb8");
}

TEST_F(CameraNode, BufferSizeChangeWhileInactiveRebuildsAndStarts) {
  Make({{"camera_ip", IP}});
  ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);

  // -1 is sign-extended: an unbounded image queue.
  Set({"buffer_size", -1});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Parameter buffer_size changed to: -1"));
  EXPECT_TRUE(camera->IsStreaming());
  EXPECT_EQ(Call("~/stop_camera")->message, "Camera stopped");
  EXPECT_FALSE(camera->IsStreaming());
}

TEST_F(CameraNode, ImagesArrivingWhileStoppedAreDropped) {
  rclcpp::get_logger(NODE).set_level(rclcpp::Logger::Level::Debug);
  TopicCapture<Image> images("/pelno_camera_node/image_raw");
  // Holds the camera's processing thread inside the first publication, so that a
  // second image waits in the camera's queue while the node stops the camera.
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  auto hold = ros2_standin::detail::add_topic_sink("/pelno_camera_node/image_raw", typeid(Image), [&](void const*) {
    std::unique_lock<std::mutex> lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 5s, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  };
  Streaming();

  camera->EmitFrame();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return held; }));
  }
  camera->EmitFrame();
  ASSERT_TRUE(camera->WaitUntilDrained(5s));
  EXPECT_TRUE(Call("~/stop_camera")->success);
  release();

  // The held image was published; the one behind it reached the node after the stop.
  ASSERT_TRUE(pelno::test::WaitUntil([&] { return Count("Image received") >= 2; }));
  EXPECT_EQ(images.count(), 1u);
}

TEST_F(CameraNode, AcquisitionErrorsBecomeDiagnostics) {
  TopicCapture<DiagnosticArray> diagnostics("/pelno_camera_node/diagnostics");
  Streaming();

  camera->PushError("link lost");
  ASSERT_TRUE(diagnostics.waitForCount(1));
  auto const array = *diagnostics.last();
  EXPECT_EQ(array.header.frame_id, "");
  ASSERT_EQ(array.status.size(), 1u);
  EXPECT_EQ(array.status[0].level, DiagnosticStatus::ERROR);
  EXPECT_EQ(array.status[0].hardware_id, IP);
  EXPECT_NE(array.status[0].message.find("link lost"), std::string::npos) << array.status[0].message;
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "SDK Error: " + array.status[0].message));
}

TEST_F(CameraNode, CleanupReleasesTheCameraAndConfigureReadsTheKeptParameters) {
  TopicCapture<Image> images("/pelno_camera_node/image_raw");
  Streaming();
  Set({"frame_id", "camera_front"});

  EXPECT_EQ(node->deactivate().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_EQ(node->cleanup().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_THROW(Call("~/start_camera"), std::runtime_error);

  EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_TRUE(camera->IsStreaming());
  camera->EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));
  EXPECT_EQ(images.last()->header.frame_id, "camera_front");
}

TEST_F(CameraNode, ShutdownAndDestructionStopAndReleaseTheCamera) {
  Streaming();
  EXPECT_EQ(node->shutdown().id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_FALSE(camera->IsOpen());

  Streaming();
  node.reset();
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Camera Node shutting down"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Camera Node destroyed"));
}

}  // namespace
