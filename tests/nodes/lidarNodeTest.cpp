#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "pelno_ros2/lidar_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "ros2_standin/detail/graph.hpp"
#include "ros2_standin/testing.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_srvs/srv/trigger.hpp"
#include "nodes/nodeFixture.h"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/pointCloudPayload.h"
#include "support/pointCloudStream.h"

namespace {

using diagnostic_msgs::msg::DiagnosticArray;
using diagnostic_msgs::msg::DiagnosticStatus;
using lifecycle_msgs::msg::State;
using pelno::test::FakeSensor;
using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;
using pelno_ros2::PelnoLidarNode;
using ros2_standin::testing::TopicCapture;
using sensor_msgs::msg::PointCloud2;
using std_srvs::srv::Trigger;

constexpr char NODE[] = "pelno_lidar_node";
constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr uint32_t STOP = 0x4001;
constexpr uint32_t REBOOT = 0x2009;
constexpr uint32_t CRITICAL_HARDWARE_ERROR = 0x6801;
constexpr uint32_t EYE_SAFETY_ALERT = 0x500F;

struct Line {
  uint32_t frame;
  uint8_t index;
  size_t points = 4;
  uint64_t lineUs = 0;
  uint64_t frameUs = 0;
};

// A lidar node pointed at a fake sensor on 127.0.0.1, with captures of its topics.
class LidarNode : public pelno::test::NodeFixture<PelnoLidarNode> {
 protected:
  LidarNode() : NodeFixture(NODE) {}

  void SetUp() override {
    NodeFixture::SetUp();
    sensor.AnswerLikeASensor();
    threadsBefore = ThreadCount();
  }
  void TearDown() override {
    node.reset();
    // The node's callbacks hold it by a raw pointer: no SDK thread may outlive it.
    EXPECT_LE(ThreadCount(), threadsBefore);
    NodeFixture::TearDown();
  }

  static size_t ThreadCount() {
    size_t count = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) count += task.is_directory();
    return count;
  }
  std::vector<rclcpp::Parameter> AtFakeSensor() const {
    return {{"sensor_ip", "127.0.0.1"}, {"sensor_port", static_cast<int>(sensor.Port())}};
  }
  // Configured and activated with the fake sensor running.
  void Running() {
    Make(AtFakeSensor());
    ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
    ASSERT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
    ASSERT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor started successfully"));
  }
  void Send(Line const& line) {
    PointCloudPayload payload;
    payload.metaData.frameNumber = line.frame;
    payload.metaData.lineNumber = line.index;
    payload.metaData.lineTimestampUs = line.lineUs;
    payload.metaData.frameTimestampUs = line.frameUs;
    payload.columns = PointCloudColumns::Sequence(line.points, line.frame * 256 + line.index);
    sensor.SendFrame(POINT_CLOUD, payload.Build());
  }
  size_t FramesWithId(uint32_t id) const {
    size_t count = 0;
    for (auto const& frame : sensor.Frames()) count += frame.id == id;
    return count;
  }

  FakeSensor sensor;
  TopicCapture<PointCloud2> lines{"/pelno_lidar_node/points_line"};
  TopicCapture<PointCloud2> frames{"/pelno_lidar_node/points_frame"};
  TopicCapture<DiagnosticArray> diagnostics{"/pelno_lidar_node/diagnostics"};
  size_t threadsBefore = 0;
};

TEST_F(LidarNode, ConfigureReadsDefaultsAndRefusesBadValuesUntilMended) {
  Make({});
  ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->get_parameter("sensor_ip").as_string(), "10.10.100.11");
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4000);
  EXPECT_EQ(node->get_parameter("frame_id").as_string(), "pelno_lidar");
  EXPECT_EQ(node->get_parameter("buffer_size").as_int(), 224);
  EXPECT_EQ(sensor.Connections(), 0u);
  EXPECT_EQ(Call("~/start_sensor")->message, "Sensor not initialized");
  node.reset();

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
    log.clear();
    Make({c.bad});
    EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_UNCONFIGURED);
    EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, c.line));
    EXPECT_THROW(Call("~/start_sensor"), std::runtime_error);

    ASSERT_TRUE(node->set_parameter(c.good).successful);
    EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
    EXPECT_EQ(Call("~/start_sensor")->message, "Sensor not initialized");
    node.reset();
  }
}

TEST_F(LidarNode, ActivationWithoutASensorSucceedsAndSaysSo) {
  int closedPort = 0;
  {
    FakeSensor gone;
    closedPort = gone.Port();
  }
  Make({{"sensor_ip", "127.0.0.1"}, {"sensor_port", closedPort}});
  ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);

  EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(Count("Failed to initialize sensor: "), 1u);
  EXPECT_EQ(Count("Sensor started successfully"), 0u);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Activated without a running sensor"));
  for (auto const* service : {"~/start_sensor", "~/stop_sensor", "~/reboot_sensor"}) {
    auto const response = Call(service);
    EXPECT_FALSE(response->success);
    EXPECT_EQ(response->message, "Sensor not initialized");
  }
}

TEST_F(LidarNode, LinesGoOutAtOnceAndTheirFrameWithTheFirstLineOfTheNext) {
  std::mutex mutex;
  std::vector<size_t> linesBeforeFrame;
  auto order = ros2_standin::detail::add_topic_sink("/pelno_lidar_node/points_frame", typeid(PointCloud2),
                                                    [&](void const*) {
                                                      std::lock_guard<std::mutex> lock(mutex);
                                                      linesBeforeFrame.push_back(lines.count());
                                                    });
  auto overrides = AtFakeSensor();
  overrides.emplace_back("buffer_size", 1024);  // room for the whole stream: no line is dropped
  Make(overrides);
  ASSERT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  ASSERT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);

  // Frames 7 to 11 of 56 lines each, then the first line of frame 12.
  pelno::test::PointCloudStream stream;
  stream.pointsPerLine = 4;
  stream.linesPerFrame = 56;
  stream.firstFrameNumber = 7;
  stream.lines = 5 * 56 + 1;
  sensor.StartStreaming(stream);
  ASSERT_TRUE(lines.waitForCount(stream.lines));
  ASSERT_TRUE(frames.waitForCount(5));

  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(linesBeforeFrame, (std::vector<size_t>{56, 112, 168, 224, 280}));
  }
  auto const sent = lines.messages();
  auto const published = frames.messages();
  ASSERT_EQ(published.size(), 5u);
  for (size_t f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    auto const& frame = published[f];
    auto const& first = sent[f * 56];
    EXPECT_EQ(frame.height, 56u);
    EXPECT_EQ(frame.width, 4u);
    EXPECT_EQ(frame.point_step, 26u);
    EXPECT_EQ(frame.row_step, 4u * 26u);
    EXPECT_EQ(frame.fields, first.fields);
    // The first line's header: its own time, frame time + 100 ms per frame.
    EXPECT_EQ(frame.header, first.header);
    EXPECT_EQ(frame.header.stamp.sec, 1);
    EXPECT_EQ(frame.header.stamp.nanosec, f * 100'000'000u);
    std::vector<uint8_t> rows;
    for (size_t i = f * 56; i < (f + 1) * 56; ++i) rows.insert(rows.end(), sent[i].data.begin(), sent[i].data.end());
    EXPECT_EQ(frame.data, rows);
  }
}

TEST_F(LidarNode, LineStampFallsBackToFrameTimePlusLineIndexTimes892Us) {
  Running();
  Send({1, 3, 4, 0, 1'000'000});  // 1,002,676 us
  Send({1, 4, 4, 2'500'000, 1'000'000});
  Send({1, 5, 4, 0, 0});
  ASSERT_TRUE(lines.waitForCount(3));

  auto const sent = lines.messages();
  EXPECT_EQ(sent[0].header.stamp.sec, 1);
  EXPECT_EQ(sent[0].header.stamp.nanosec, 2'676'000u);
  EXPECT_EQ(sent[1].header.stamp.sec, 2);
  EXPECT_EQ(sent[1].header.stamp.nanosec, 500'000'000u);
  EXPECT_EQ(sent[2].header.stamp.sec, 0);
  EXPECT_EQ(sent[2].header.stamp.nanosec, 0u);
}

TEST_F(LidarNode, FrameIdChangeReachesLaterLinesWhileTheFrameKeepsItsFirst) {
  Running();
  Send({1, 0});
  Send({1, 1});
  ASSERT_TRUE(lines.waitForCount(2));
  Set({"frame_id", "lidar_front"});
  Send({1, 2});
  Send({2, 0});
  ASSERT_TRUE(frames.waitForCount(1));
  ASSERT_TRUE(lines.waitForCount(4));

  std::vector<std::string> ids;
  for (auto const& line : lines.messages()) ids.push_back(line.header.frame_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pelno_lidar", "pelno_lidar", "lidar_front", "lidar_front"}));
  EXPECT_EQ(frames.last()->header.frame_id, "pelno_lidar");
  EXPECT_EQ(frames.last()->height, 3u);
}

TEST_F(LidarNode, LineOfAnotherWidthClosesTheFrameSoFar) {
  Running();
  Send({1, 0, 10});
  Send({1, 1, 10});
  Send({1, 2, 5});
  Send({1, 3, 5});
  Send({2, 0, 10});
  ASSERT_TRUE(frames.waitForCount(2));

  auto const sent = frames.messages();
  EXPECT_EQ(sent[0].height, 2u);
  EXPECT_EQ(sent[0].width, 10u);
  EXPECT_EQ(sent[0].data.size(), 2u * 10u * 26u);
  EXPECT_EQ(sent[1].height, 2u);
  EXPECT_EQ(sent[1].width, 5u);
  EXPECT_EQ(sent[1].data.size(), 2u * 5u * 26u);
}

TEST_F(LidarNode, ParameterChangesAreCheckedThenRebuildTheClient) {
  Running();
  FakeSensor second;
  second.AnswerLikeASensor();

  Set({"sensor_port", 70000});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "Invalid sensor port: 70000"));
  Set({"buffer_size", 0});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "Invalid buffer size: 0"));
  Set({"sensor_ip", "localhost"});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "Invalid sensor IP address: localhost"));
  EXPECT_EQ(sensor.Connections(), 1u);
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 70000);  // the store keeps what was set

  Set({"sensor_port", static_cast<int>(second.Port())});
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Stopping sensor for reinitialization..."));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor initialized successfully"));
  EXPECT_EQ(FramesWithId(STOP), 1u);
  EXPECT_TRUE(second.WaitForConnections(1));
  second.SendFrame(POINT_CLOUD, [] {
    PointCloudPayload payload;
    payload.columns = PointCloudColumns::Sequence(3);
    return payload.Build();
  }());
  ASSERT_TRUE(lines.waitForCount(1));
  EXPECT_EQ(lines.last()->width, 3u);
  // Before its sensor goes: a client whose link is gone waits out the stop's timeout.
  node.reset();
}

TEST_F(LidarNode, ServicesStopStartAndRebootTheSameClient) {
  rclcpp::get_logger(NODE).set_level(rclcpp::Logger::Level::Debug);
  Running();

  auto response = Call("~/stop_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor stopped");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor stopped via service"));
  // A second stop is refused by the SDK (the sensor is idle): answered, not thrown.
  response = Call("~/stop_sensor");
  EXPECT_FALSE(response->success);
  EXPECT_EQ(response->message.rfind("Failed to stop: ", 0), 0u) << response->message;
  EXPECT_EQ(Count("Failed to stop sensor: "), 1u);
  Send({1, 0});
  ASSERT_TRUE(pelno::test::WaitUntil([&] { return Count("Point cloud received") >= 1; }));

  response = Call("~/start_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor started");
  Send({1, 1});
  ASSERT_TRUE(lines.waitForCount(1));
  EXPECT_EQ(lines.messages().size(), 1u);  // the line sent while stopped was dropped

  response = Call("~/reboot_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor reboot command sent");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Sensor reboot requested"));
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return FramesWithId(REBOOT) == 1; }));
  EXPECT_EQ(sensor.Connections(), 1u);
}

TEST_F(LidarNode, DeactivateKeepsTheHeldLinesForTheNextFrame) {
  Running();
  for (uint8_t i = 0; i < 3; ++i) Send({1, i});
  ASSERT_TRUE(lines.waitForCount(3));

  EXPECT_EQ(node->deactivate().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor stopped successfully"));
  EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(sensor.WaitForConnections(2));
  Send({2, 0});
  ASSERT_TRUE(frames.waitForCount(1));
  EXPECT_EQ(frames.last()->height, 3u);
}

TEST_F(LidarNode, SensorErrorsAndAlertsBecomeDiagnostics) {
  Running();
  sensor.SendFrame(CRITICAL_HARDWARE_ERROR, {0});
  ASSERT_TRUE(diagnostics.waitForCount(1));
  sensor.SendFrame(EYE_SAFETY_ALERT, {0, 1});
  ASSERT_TRUE(diagnostics.waitForCount(2));

  auto const sent = diagnostics.messages();
  ASSERT_EQ(sent[0].status.size(), 1u);
  EXPECT_EQ(sent[0].status[0].level, DiagnosticStatus::ERROR);
  EXPECT_EQ(sent[0].status[0].hardware_id, "127.0.0.1");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, "SDK Error: " + sent[0].status[0].message));
  ASSERT_EQ(sent[1].status.size(), 1u);
  EXPECT_EQ(sent[1].status[0].level, DiagnosticStatus::WARN);
  EXPECT_EQ(sent[1].status[0].name, "127.0.0.1: Sensor Alert");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "SDK Alert: code=3, state=raised"));
}

TEST_F(LidarNode, CleanupReleasesTheClientAndShutdownStopsIt) {
  Running();
  EXPECT_EQ(node->deactivate().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->cleanup().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_TRUE(sensor.WaitForClientClose());
  EXPECT_THROW(Call("~/start_sensor"), std::runtime_error);

  // The parameters stay declared: configuring again reads them.
  EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->activate().id(), State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(sensor.WaitForConnections(2));
  size_t const stops = FramesWithId(STOP);
  EXPECT_EQ(node->shutdown().id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(FramesWithId(STOP), stops + 1);
  EXPECT_TRUE(sensor.WaitForClientClose());

  node.reset();
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Lidar Node shutting down"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Lidar Node destroyed"));
}

}  // namespace
