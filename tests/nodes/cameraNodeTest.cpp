#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "nodes/nodeFixture.h"
#include "pelno_ros2/camera_node.hpp"
#include "rcutils/logging.h"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "support/logCapture.h"

namespace {

using namespace std::chrono_literals;
using diagnostic_msgs::msg::DiagnosticArray;
using diagnostic_msgs::msg::DiagnosticStatus;
using lifecycle_msgs::msg::State;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;
using pelno_ros2::PelnoCameraNode;
using sensor_msgs::msg::CameraInfo;
using sensor_msgs::msg::Image;

constexpr char NODE[] = "pelno_camera_node";
constexpr char IP[] = "192.168.10.3";

// Holds the first thread that logs a line holding `text` on `logger` inside ROS 2's
// log output handler, until released (or 10 s). A node's own log line is the one
// place where a test can stop the camera's processing thread: it calls nothing of
// the simulated camera, and publishing to a subscription never blocks. Install it
// after the fixture's log capture, destroy it before.
class LogLineHold {
 public:
  LogLineHold(std::string logger, std::string text) {
    auto& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.logger = std::move(logger);
    state.text = std::move(text);
    state.held = state.released = false;
    state.next = rcutils_logging_get_output_handler();
    rcutils_logging_set_output_handler(&Handle);
  }
  ~LogLineHold() {
    Release();
    auto& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    rcutils_logging_set_output_handler(state.next);
  }
  LogLineHold(LogLineHold const&) = delete;
  LogLineHold& operator=(LogLineHold const&) = delete;

  bool WaitUntilHeld() {
    auto& state = Shared();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, 5s, [&] { return state.held; });
  }
  void Release() {
    auto& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.released = true;
    state.changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::string logger;
    std::string text;
    bool held = false;
    bool released = false;
    rcutils_logging_output_handler_t next = nullptr;
  };
  static State& Shared() {
    static State state;
    return state;
  }
  static void Handle(rcutils_log_location_t const* location, int severity, char const* name,
                     rcutils_time_point_value_t timestamp, char const* format, va_list* args) {
    auto& state = Shared();
    rcutils_logging_output_handler_t next = nullptr;
    {
      std::unique_lock<std::mutex> lock(state.mutex);
      next = state.next;
      if (!state.held && name != nullptr && state.logger == name && std::strstr(format, state.text.c_str())) {
        state.held = true;
        state.changed.notify_all();
        state.changed.wait_for(lock, 10s, [&] { return state.released; });
      }
    }
    if (next != nullptr) next(location, severity, name, timestamp, format, args);
  }
};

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
    Destroy();
    // Subscriptions go while no wait set holds them (see NodeClient).
    if (spin) spin->Stop();
    captures.clear();
    ArenaSim::Reset();
    NodeFixture::TearDown();
  }

  // A configured and activated node whose camera streams.
  void Streaming() {
    Make({{"camera_ip", IP}});
    EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
    EXPECT_TRUE(camera->IsStreaming());
  }

  // A capture of the node's topic on the client node, kept until the end of the test.
  template <typename Message>
  TopicCapture<Message>& Capture(std::string const& relative) {
    auto capture = std::make_shared<TopicCapture<Message>>(*client, Topic(relative));
    captures.push_back(capture);
    return *capture;
  }
  // The graph learns of a service that went (also one of a node destroyed before
  // this one) a little later.
  bool Gone(std::string const& service) const {
    return WaitUntil([&] { return !HasService(service); });
  }
  // Messages published before the subscription is matched would be lost.
  template <typename Message>
  static bool Matched(TopicCapture<Message> const& capture) {
    return WaitUntil([&] { return capture.publishers() == 1; });
  }

  std::optional<ArenaSim::SimulatedCamera> camera;
  std::vector<std::shared_ptr<void>> captures;
};

TEST_F(CameraNode, ConfigureDeclaresTheDefaultsAndContactsNoCamera) {
  auto atDefault = ArenaSim::AddCamera("10.10.100.12", "CAM-0002");
  Make({});

  EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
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
      // The names that are taken, after the refused one.
      {{{"camera_ip", IP}, {"pixel_format", "rgb8"}},
       {"pixel_format", "RGB8"},
       "Invalid pixel format: rgb8 (valid: BayerRG8, BayerRG12, BayerRG12packed, RGB8, RGB12)"},
      {{{"camera_ip", "camera-left.local"}},
       {"camera_ip", IP},
       "Invalid camera IP address: camera-left.local (a host name: use the camera's IPv4 address, such as 127.0.0.1)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.line);
    log->clear();
    Make(c.overrides);

    EXPECT_EQ(Configure(), State::PRIMARY_STATE_UNCONFIGURED);
    EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, c.line));
    EXPECT_TRUE(Gone("~/start_camera"));
    EXPECT_TRUE(Gone("~/stop_camera"));

    // The parameters stay declared: a second configure reads the mended value.
    Set(c.good);
    EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(Call("~/start_camera")->message, "Camera not initialized");
    EXPECT_FALSE(camera->IsOpen());
  }
}

// A value the node would refuse is refused when it is set, with the reason; the stored
// value stays. `ros2 param describe` shows what each means.
TEST_F(CameraNode, ParameterSetsAreCheckedAtTheDoorAndDescribed) {
  Make({{"camera_ip", IP}});
  std::vector<RefusedSet> const cases = {
      {{"camera_ip", "10.10.100"}, "Invalid camera IP address: 10.10.100"},
      {{"pixel_format", "YUV422"},
       "Invalid pixel format: YUV422 (valid: BayerRG8, BayerRG12, BayerRG12packed, RGB8, RGB12)"},
      {{"pixel_format", "rgb8"}, "Invalid pixel format: rgb8"},
      {{"buffer_size", 0}, "integer range"},
      {{"buffer_size", -1}, "integer range"},
      {{"exposure_time_us", -1}, "integer range"},
  };
  for (bool configured : {false, true}) {
    if (configured) {
      ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    }
    ExpectRefused(cases);
    EXPECT_EQ(node->get_parameter("camera_ip").as_string(), IP);
    EXPECT_EQ(node->get_parameter("pixel_format").as_string(), "RGB8");
    EXPECT_EQ(node->get_parameter("buffer_size").as_int(), 5);
    EXPECT_EQ(node->get_parameter("exposure_time_us").as_int(), 0);
  }
  EXPECT_FALSE(camera->IsOpen());

  ASSERT_NO_FATAL_FAILURE(ExpectDescribedRanges({{"buffer_size", 2, 2147483647}, {"exposure_time_us", 0, 2147483647}}));
  for (auto const* name : {"camera_ip", "frame_id", "pixel_format"}) {
    EXPECT_FALSE(remote->Describe(name).description.empty()) << name;
  }
}

TEST_F(CameraNode, ActivationWithoutACameraSucceedsSaysSoAndFindsItLater) {
  auto& diagnostics = Capture<DiagnosticArray>("diagnostics");
  auto& images = Capture<Image>("image_raw");
  Make({{"camera_ip", "192.168.10.99"}});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  ASSERT_TRUE(Matched(diagnostics));
  ASSERT_TRUE(Matched(images));

  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(Count("Failed to reinitialize camera: "), 1u);
  // In the camera's words, with its address: a camera has no port.
  EXPECT_TRUE(
      Logged(RCUTILS_LOG_SEVERITY_ERROR, "Failed to reinitialize camera: No cameras found (camera at 192.168.10.99)"));
  EXPECT_EQ(Count("the provided IP and port"), 0u);
  EXPECT_EQ(Count("Camera started successfully"), 0u);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN,
                     "Activated without a streaming camera; retrying until 192.168.10.99 answers"));
  ASSERT_TRUE(diagnostics.waitForCount(1));
  auto const health = diagnostics.messages().front().status.at(0);
  EXPECT_EQ(health.name, std::string(NODE) + ": health");
  EXPECT_EQ(health.level, DiagnosticStatus::ERROR);
  EXPECT_EQ(health.message, "no camera: No cameras found");

  // The camera appears: found without any call, started, streaming.
  auto late = ArenaSim::AddCamera("192.168.10.99", "CAM-0099");
  ASSERT_TRUE(WaitUntil([&] { return late.IsStreaming(); }, 15s));
  EXPECT_TRUE(WaitUntil([&] { return Count("Reconnected to camera at 192.168.10.99") == 1; }));
  late.EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));
}

// The camera vanishes while streaming: said at once, then sought and streaming again
// when it is back, without any call.
TEST_F(CameraNode, ComesBackByItselfAfterTheCameraIsLost) {
  auto& diagnostics = Capture<DiagnosticArray>("diagnostics");
  auto& images = Capture<Image>("image_raw");
  Streaming();
  ASSERT_TRUE(Matched(diagnostics));
  ASSERT_TRUE(Matched(images));

  ArenaSim::RemoveCamera("CAM-0001");
  std::string const lost = std::string("Lost the camera at ") + IP;
  ASSERT_TRUE(WaitUntil([&] { return Count(lost) == 1; }));
  EXPECT_EQ(Count(lost + ": Camera lost: "), 1u);
  EXPECT_EQ(Count("the provided IP and port"), 0u);
  // While it is gone: attempts, and health says so.
  ASSERT_TRUE(WaitUntil([&] { return Count("Reconnecting to camera at") >= 1; }));
  auto const reconnecting = [&] {
    for (auto const& array : diagnostics.messages()) {
      for (auto const& status : array.status) {
        if (status.message.rfind("reconnecting", 0) == 0 && status.level == DiagnosticStatus::ERROR) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(reconnecting));
  // One report, not one per failed wait.
  EXPECT_EQ(Count("SDK Error"), 0u);

  camera.emplace(ArenaSim::AddCamera(IP, "CAM-0001"));
  ASSERT_TRUE(WaitUntil([&] { return camera->IsStreaming(); }, 15s));
  EXPECT_TRUE(WaitUntil([&] { return Count(std::string("Reconnected to camera at ") + IP) == 1; }));
  camera->EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));

  bool errorSaid = false;
  for (auto const& array : diagnostics.messages()) {
    for (auto const& status : array.status) errorSaid |= status.level == DiagnosticStatus::ERROR && status.hardware_id == IP;
  }
  EXPECT_TRUE(errorSaid);

  // Deactivation neither waits for it nor goes on seeking it.
  ArenaSim::RemoveCamera("CAM-0001");
  ASSERT_TRUE(WaitUntil([&] { return Count(lost) == 2; }));
  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(CameraNode, PublishesEachImageWithItsCameraInfo) {
  auto& images = Capture<Image>("image_raw");
  auto& infos = Capture<CameraInfo>("camera_info");
  Streaming();
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera started successfully"));
  ASSERT_TRUE(Matched(images));
  ASSERT_TRUE(Matched(infos));

  camera->EmitFrame();
  ASSERT_TRUE(infos.waitForCount(1));
  Set({"frame_id", "camera_front"});
  camera->EmitFrame();
  ASSERT_TRUE(infos.waitForCount(2));
  // The image goes out before its camera info, on the same thread.
  ASSERT_TRUE(images.waitForCount(2));

  auto const sent = images.messages();
  auto const info = infos.messages();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(info.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].header.frame_id, i == 0 ? "pelno_camera" : "camera_front");
    EXPECT_EQ(sent[i].encoding, "rgb8");
    EXPECT_EQ(sent[i].width, 16u);
    EXPECT_EQ(sent[i].height, 12u);
    EXPECT_EQ(sent[i].step, 48u);
    EXPECT_EQ(sent[i].data.size(), 16u * 12u * 3u);
    // Frame ids count from 1; the simulator stamps frame id x 50 ms.
    EXPECT_EQ(sent[i].header.stamp.sec, 0);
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

// Once a second: frames received, published and dropped, and what the drops were.
TEST_F(CameraNode, HealthCountsTheFramesReceivedPublishedAndDroppedWithTheirCause) {
  auto& diagnostics = Capture<DiagnosticArray>("diagnostics");
  auto& images = Capture<Image>("image_raw");
  Streaming();
  ASSERT_TRUE(Matched(diagnostics));
  ASSERT_TRUE(Matched(images));
  // The camera goes on sending meanwhile: a silent one is warned about, then taken for lost.
  auto lastFrame = std::chrono::steady_clock::now();
  auto const healthAfter = [&](size_t seen, auto const& wanted) -> std::optional<DiagnosticStatus> {
    std::optional<DiagnosticStatus> found;
    WaitUntil([&] {
      if (std::chrono::steady_clock::now() - lastFrame >= 100ms) {
        camera->EmitFrame();
        lastFrame = std::chrono::steady_clock::now();
      }
      auto const arrays = diagnostics.messages();
      for (size_t i = seen; i < arrays.size() && !found; ++i) {
        for (auto const& status : arrays[i].status) {
          if (status.name == std::string(NODE) + ": health" && wanted(status)) found = status;
        }
      }
      return found.has_value();
    }, 10s);
    return found;
  };
  auto const value = [](DiagnosticStatus const& status, std::string const& key) {
    for (auto const& entry : status.values) {
      if (entry.key == key) return entry.value;
    }
    return std::string("(none)");
  };

  size_t const before = diagnostics.count();
  ArenaSim::Frame broken;
  broken.pixelFormat = ArenaSim::Pfnc::BayerRG8;
  broken.width = 16;
  broken.height = 12;
  broken.data.assign(16 * 12, 0);
  broken.incomplete = true;
  for (int i = 0; i < 3; ++i) camera->EmitFrame();
  camera->PushFrame(broken);
  ASSERT_TRUE(images.waitForCount(3));
  auto const dropped = healthAfter(before, [&](DiagnosticStatus const& status) {
    return value(status, "images dropped") != "0";
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, DiagnosticStatus::WARN);
  EXPECT_EQ(dropped->message, "streaming; camera frames dropped (1 incomplete)");
  EXPECT_EQ(value(*dropped, "images dropped"), "1 incomplete");
  EXPECT_NE(value(*dropped, "images dropped/s"), "0.0");
  // The SDK's report reaches the node's log.
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Dropped 1 camera frame: 1 incomplete (packets lost on the way)"));

  auto const busy = healthAfter(before, [&](DiagnosticStatus const& status) {
    return value(status, "images received/s") != "0.0" && value(status, "images published/s") != "0.0";
  });
  EXPECT_TRUE(busy);
  // Nothing dropped since: OK again.
  auto const healthy = healthAfter(diagnostics.count(), [&](DiagnosticStatus const& status) {
    return value(status, "images dropped") == "0";
  });
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->level, DiagnosticStatus::OK);
  EXPECT_EQ(healthy->message, "streaming");
  EXPECT_EQ(value(*healthy, "images dropped/s"), "0.0");
}

TEST_F(CameraNode, ExposureChangesApplyWhileStreamingOnly) {
  Streaming();

  Set({"exposure_time_us", 2000});
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 2000.0);
  EXPECT_EQ(camera->GetText("ExposureAuto"), "Off");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera exposure set to 2000 us"));

  // 0 is no fixed exposure; a negative value is refused when set.
  EXPECT_FALSE(remote->Set({"exposure_time_us", -1}).successful);
  Set({"exposure_time_us", 0});
  EXPECT_EQ(camera->GetText("ExposureAuto"), "Continuous");
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 2000.0);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Camera exposure set to 0 us"));

  ASSERT_TRUE(Call("~/stop_camera")->success);
  camera->ClearWrites();
  Set({"exposure_time_us", 3000});
  EXPECT_TRUE(camera->Writes().empty());
  // Stored for the next rebuild, which applies it.
  Set({"buffer_size", 4});
  ASSERT_TRUE(WaitUntil([&] { return camera->IsStreaming(); }));
  EXPECT_DOUBLE_EQ(camera->GetFloat("ExposureTime"), 3000.0);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Set camera exposure to 3000 us"));
}

TEST_F(CameraNode, PixelFormatChangeRebuildsTheCamera) {
  auto& images = Capture<Image>("image_raw");
  Streaming();
  ASSERT_TRUE(Matched(images));

  EXPECT_FALSE(remote->Set({"pixel_format", "rgb8"}).successful);
  EXPECT_EQ(camera->StreamStarts(), 1u);

  camera->SetStreamFormat(ArenaSim::Pfnc::BayerRG8, 16, 12);
  Set({"pixel_format", "BayerRG8"});
  // The camera is rebuilt on the node's device thread, not on the executor.
  ASSERT_TRUE(WaitUntil([&] { return camera->StreamStarts() == 2u; }));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Parameter pixel_format changed to: BayerRG8"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Stopping camera for reinitialization..."));
  ASSERT_TRUE(WaitUntil([&] { return Count("Camera reinitialized successfully") == 2u; }));
  camera->EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));
  EXPECT_EQ(images.last()->encoding, "bayer_rggb8");
}

// Inactive means silent: the rebuilt camera streams from the next activation on.
TEST_F(CameraNode, BufferSizeChangeWhileInactiveRebuildsWithoutStreaming) {
  Make({{"camera_ip", IP}});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);

  Set({"buffer_size", 4});
  ASSERT_TRUE(WaitUntil([&] { return Count("Camera initialized; it starts on activation") == 1; }));
  EXPECT_TRUE(camera->IsOpen());
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_EQ(Call("~/stop_camera")->message, "Camera already stopped");
  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_TRUE(camera->IsStreaming());
  EXPECT_EQ(Call("~/start_camera")->message, "Camera already running");
}

TEST_F(CameraNode, ImagesArrivingWhileStoppedAreDropped) {
  SetLogLevel(rclcpp::Logger::Level::Debug);
  auto& images = Capture<Image>("image_raw");
  Streaming();
  ASSERT_TRUE(Matched(images));
  LogLineHold hold(LoggerName(), "Image received");

  // The first image holds the camera's processing thread as it reaches the node;
  // the second waits in the camera's queue behind it while the camera stops.
  camera->EmitFrame();
  ASSERT_TRUE(hold.WaitUntilHeld());
  camera->EmitFrame();
  ASSERT_TRUE(camera->WaitUntilDrained(5s));
  EXPECT_TRUE(Call("~/stop_camera")->success);
  hold.Release();
  ASSERT_TRUE(WaitUntil([&] { return Count("Image received") >= 2; }));

  // Had either been published, it would arrive before the image of the restarted camera.
  ASSERT_TRUE(Call("~/start_camera")->success);
  uint64_t const third = camera->EmitFrame();
  ASSERT_TRUE(WaitUntil([&] {
    auto const last = images.last();
    return last && last->header.stamp.nanosec == third * 50'000'000u;
  }));
  EXPECT_EQ(images.count(), 1u);
}

TEST_F(CameraNode, AcquisitionErrorsBecomeDiagnostics) {
  auto& diagnostics = Capture<DiagnosticArray>("diagnostics");
  Streaming();
  ASSERT_TRUE(Matched(diagnostics));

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
  auto& images = Capture<Image>("image_raw");
  Streaming();
  Set({"frame_id", "camera_front"});

  EXPECT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_EQ(Cleanup(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_TRUE(Gone("~/start_camera"));
  EXPECT_TRUE(WaitUntil([&] { return images.publishers() == 0; }));

  EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_TRUE(camera->IsStreaming());
  ASSERT_TRUE(Matched(images));
  camera->EmitFrame();
  ASSERT_TRUE(images.waitForCount(1));
  EXPECT_EQ(images.last()->header.frame_id, "camera_front");
}

TEST_F(CameraNode, ShutdownAndDestructionStopAndReleaseTheCamera) {
  Streaming();
  EXPECT_EQ(Shutdown(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_FALSE(camera->IsOpen());

  Streaming();
  log->clear();
  Destroy();
  EXPECT_FALSE(camera->IsStreaming());
  EXPECT_FALSE(camera->IsOpen());
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Camera Node shutting down"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Camera Node destroyed"));
}

}  // namespace
