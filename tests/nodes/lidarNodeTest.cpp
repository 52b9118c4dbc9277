#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "nodes/nodeFixture.h"
#include "pelno_ros2/lidar_node.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/pointCloudPayload.h"
#include "support/pointCloudStream.h"
#include "sdk_log_forwarder.hpp"

namespace {

using diagnostic_msgs::msg::DiagnosticArray;
using diagnostic_msgs::msg::DiagnosticStatus;
using lifecycle_msgs::msg::State;
using pelno::test::FakeSensor;
using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;
using pelno_ros2::PelnoLidarNode;
using sensor_msgs::msg::PointCloud2;

constexpr char NODE[] = "pelno_lidar_node";
constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr uint32_t START = 0x4000;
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

// A lidar node pointed at a fake sensor on 127.0.0.1, its topics captured by
// subscriptions of the client node.
class LidarNode : public pelno::test::NodeFixture<PelnoLidarNode> {
 protected:
  explicit LidarNode(size_t maxClients = 1)
      : NodeFixture(NODE), sensor([maxClients] {
          FakeSensor::Options options;
          options.maxClients = maxClients;
          return options;
        }()) {}

  void SetUp() override {
    NodeFixture::SetUp();
    sensor.AnswerLikeASensor();
    // Reliable like the node's publishers, and deep enough to hold every message a test sends.
    auto const qos = rclcpp::QoS(4096).reliable();
    lines.emplace(*client, Topic("points_line"), qos);
    frames.emplace(*client, Topic("points_frame"), qos);
    diagnostics.emplace(*client, Topic("diagnostics"), qos);
    // Counted once the client node exists (DDS starts its threads with the first node
    // of the context) and rclcpp's graph listener runs (it starts its thread with the
    // first wait for a service to appear).
    client->get_graph_event();
    threadsBefore = ThreadCount();
  }
  void TearDown() override {
    Destroy();
    // The SDK's callbacks hold the node by a raw pointer: none of its threads may outlive it.
    // A joined thread may still be listed for a moment while the kernel lets it go.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; })) << ThreadCount() << " > " << threadsBefore;
    // No capture callback may run while the captures go.
    if (spin) spin->Stop();
    lines.reset();
    frames.reset();
    diagnostics.reset();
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
  // The node's publishers exist from configure on; a message sent before they are
  // matched with the captures would be lost to discovery.
  bool Matched() const {
    return WaitUntil(
        [&] { return lines->publishers() > 0 && frames->publishers() > 0 && diagnostics->publishers() > 0; });
  }
  // A new node, configured and activated with the fake sensor running.
  void Running(std::vector<rclcpp::Parameter> const& extra = {}) {
    auto overrides = AtFakeSensor();
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    Make(overrides);
    ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    ASSERT_TRUE(Matched());
    ASSERT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
    ASSERT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor started successfully"));
    // The SDK's threads show in the count that TearDown checks.
    EXPECT_GT(ThreadCount(), threadsBefore);
  }
  // Sets a parameter and waits until the node has handled the change, which it ends
  // with a line holding `handled`: Set alone only usually promises that (see
  // NodeClient::Set).
  void Change(rclcpp::Parameter const& parameter, std::string const& handled) {
    size_t const before = Count(handled);
    Set(parameter);
    ASSERT_TRUE(WaitUntil([&] { return Count(handled) > before; })) << handled;
  }
  // A round trip through the executor, which serves subscriptions before services,
  // one message each per wait: a capture with one message waiting when this is
  // called has handled it on return.
  void Settle() { remote->State(); }

  void Send(Line const& line) {
    PointCloudPayload payload;
    payload.metaData.frameNumber = line.frame;
    payload.metaData.lineNumber = line.index;
    payload.metaData.lineTimestampUs = line.lineUs;
    payload.metaData.frameTimestampUs = line.frameUs;
    payload.columns = PointCloudColumns::Sequence(line.points, line.frame * 256 + line.index);
    sensor.SendFrame(POINT_CLOUD, payload.Build());
  }
  // The first health status, from now on, whose message starts with `message`.
  std::optional<DiagnosticStatus> HealthWith(std::string const& message,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    size_t seen = 0;
    std::optional<DiagnosticStatus> found;
    WaitUntil(
        [&] {
          auto const sent = diagnostics->messages();
          for (; seen < sent.size() && !found; ++seen) {
            for (auto const& status : sent[seen].status) {
              if (status.name == std::string(NODE) + ": health" && status.message.rfind(message, 0) == 0) found = status;
            }
          }
          return found.has_value();
        },
        timeout);
    return found;
  }
  static std::string Value(DiagnosticStatus const& status, std::string const& key) {
    for (auto const& entry : status.values) {
      if (entry.key == key) return entry.value;
    }
    return "<none>";
  }
  size_t FramesWithId(uint32_t id) const {
    auto const received = sensor.Frames();
    return std::count_if(received.begin(), received.end(), [id](auto const& frame) { return frame.id == id; });
  }

  FakeSensor sensor;
  std::optional<TopicCapture<PointCloud2>> lines;
  std::optional<TopicCapture<PointCloud2>> frames;
  std::optional<TopicCapture<DiagnosticArray>> diagnostics;
  size_t threadsBefore = 0;
};

TEST_F(LidarNode, ConfigureReadsDefaultsAndRefusesBadValuesUntilMended) {
  Make({});
  // Declared from construction on, so that they can be listed and set before configure.
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4000);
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
      // A host name is never looked up.
      {{"sensor_ip", "localhost"},
       {"sensor_ip", "10.10.100.11"},
       "Invalid sensor IP address: localhost (a host name: use the sensor's IPv4 address, such as 127.0.0.1)"},
      {{"sensor_port", 0}, {"sensor_port", 4000}, "Invalid sensor port: 0"},
      // As a parameter file has it with quotes.
      {{"sensor_port", "4000"},
       {"sensor_port", 4000},
       "sensor_port must be an integer, got string '4000': write it without quotes"},
      {{"frame_id", 7}, {"frame_id", "pelno_lidar"}, "frame_id must be a string, got integer 7"},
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

  // Every bad value is named, not only the first.
  log->clear();
  Make({{"sensor_ip", "10.10.100.256"}, {"sensor_port", 0}, {"buffer_size", 1}});
  EXPECT_EQ(Configure(), State::PRIMARY_STATE_UNCONFIGURED);
  for (auto const* line :
       {"Invalid sensor IP address: 10.10.100.256", "Invalid sensor port: 0", "Invalid buffer size: 1"}) {
    EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR, line)) << line;
  }
}

// Two nodes of one name would both take every request to their lifecycle and parameter
// services: the later one says so at configure, in its own log, and stays unconfigured.
TEST_F(LidarNode, ANameAnotherNodeHasIsSaidAtConfigure) {
  Make({});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  auto twin = std::make_shared<PelnoLidarNode>(
      rclcpp::NodeOptions().arguments({"--ros-args", "-r", "__ns:=" + pelno::test::TestNamespace()}));
  EXPECT_EQ(twin->configure().id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_ERROR,
                     "Another node is already named " + FullName() +
                         "; this one stays unconfigured. Start it with another name or namespace (ros2 launch: "
                         "node_name:=... or namespace:=...; ros2 run: --ros-args -r __node:=... or -r __ns:=...)"));

  // Once it is gone the name is free again.
  twin.reset();
  log->clear();
  ASSERT_EQ(Cleanup(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(Count("Another node is already named"), 0u);
}

// A value the node would refuse is refused when it is set, with the reason, in every
// lifecycle state; the stored value stays. `ros2 param describe` shows what each means.
TEST_F(LidarNode, ParameterSetsAreCheckedAtTheDoorAndDescribed) {
  Make({});
  std::vector<RefusedSet> const cases = {
      {{"sensor_ip", "abc"}, "Invalid sensor IP address: abc (a host name: use the sensor's IPv4 address"},
      {{"sensor_ip", "10.10.100.256"}, "Invalid sensor IP address: 10.10.100.256"},
      {{"sensor_port", 70000}, "integer range"},
      {{"sensor_port", 0}, "integer range"},
      {{"buffer_size", -5}, "integer range"},
      {{"buffer_size", 1}, "integer range"},
      {{"sensor_port", "4000"}, "type"},
  };
  for (bool configured : {false, true}) {
    if (configured) {
      ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    }
    ExpectRefused(cases);
    EXPECT_EQ(node->get_parameter("sensor_ip").as_string(), "10.10.100.11");
    EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4000);
    EXPECT_EQ(node->get_parameter("buffer_size").as_int(), 224);
  }
  EXPECT_EQ(sensor.Connections(), 0u);

  ASSERT_NO_FATAL_FAILURE(ExpectDescribedRanges({{"sensor_port", 1, 65535}, {"buffer_size", 2, 2147483647}}));
  for (auto const* name : {"sensor_ip", "frame_id"}) EXPECT_FALSE(remote->Describe(name).description.empty()) << name;
}

TEST_F(LidarNode, ActivationWithoutASensorSucceedsSaysSoAndFindsItLater) {
  int closedPort = 0;
  {
    FakeSensor gone;
    closedPort = gone.Port();
  }
  Make({{"sensor_ip", "127.0.0.1"}, {"sensor_port", closedPort}});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  ASSERT_TRUE(Matched());

  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(Count("Failed to initialize sensor: "), 1u);
  EXPECT_EQ(Count("Sensor started successfully"), 0u);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Activated without a running sensor; retrying until 127.0.0.1:" +
                                                    std::to_string(closedPort) + " answers"));
  auto const health = HealthWith("no sensor");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->level, DiagnosticStatus::ERROR);
  EXPECT_NE(health->message.find("Connection refused"), std::string::npos) << health->message;
  for (auto const* service : {"~/start_sensor", "~/stop_sensor", "~/reboot_sensor"}) {
    SCOPED_TRACE(service);
    auto const response = Call(service);
    EXPECT_FALSE(response->success);
    EXPECT_EQ(response->message, "Sensor not initialized");
  }

  // The sensor comes up: found without any call, started, streaming.
  FakeSensor::Options options;
  options.port = static_cast<uint16_t>(closedPort);
  FakeSensor late(options);
  late.AnswerLikeASensor();
  ASSERT_TRUE(late.WaitForConnections(1, std::chrono::seconds(15)));
  ASSERT_TRUE(WaitUntil([&] { return Count("Reconnected to sensor at 127.0.0.1:") == 1; }, std::chrono::seconds(10)));
  late.SendFrame(POINT_CLOUD, [] {
    PointCloudPayload payload;
    payload.columns = PointCloudColumns::Sequence(3);
    return payload.Build();
  }());
  ASSERT_TRUE(lines->waitForCount(1));
  ASSERT_TRUE(HealthWith("streaming"));
  Destroy();
}

TEST_F(LidarNode, LinesGoOutAtOnceAndTheirFrameWithTheFirstLineOfTheNext) {
  ASSERT_NO_FATAL_FAILURE(Running({{"buffer_size", 1024}}));  // room for the whole stream: no line is dropped

  // Frames 7 to 11 of 56 lines each, then the first line of frame 12.
  pelno::test::PointCloudStream stream;
  stream.pointsPerLine = 4;
  stream.linesPerFrame = 56;
  stream.firstFrameNumber = 7;
  stream.lines = 5 * 56 + 1;
  sensor.StartStreaming(stream);
  ASSERT_TRUE(lines->waitForCount(stream.lines));
  ASSERT_TRUE(frames->waitForCount(5));

  // The order in which the two topics were published, from the publisher's stamps:
  // each frame after its own last line and before the next frame's first.
  auto const lineStamps = lines->sourceTimestamps();
  std::vector<size_t> linesBeforeFrame;
  for (auto const stamp : frames->sourceTimestamps()) {
    linesBeforeFrame.push_back(
        std::count_if(lineStamps.begin(), lineStamps.end(), [stamp](auto const line) { return line < stamp; }));
  }
  EXPECT_EQ(linesBeforeFrame, (std::vector<size_t>{56, 112, 168, 224, 280}));

  Settle();  // no sixth frame: frame 12 waits for a line of another frame
  auto const published = lines->messages();
  auto const stacked = frames->messages();
  ASSERT_EQ(published.size(), 5u * 56u + 1u);
  ASSERT_EQ(stacked.size(), 5u);
  for (size_t f = 0; f < 5; ++f) {
    SCOPED_TRACE(f);
    auto const& frame = stacked[f];
    auto const& first = published[f * 56];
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
    for (size_t i = f * 56; i < (f + 1) * 56; ++i) {
      rows.insert(rows.end(), published[i].data.begin(), published[i].data.end());
    }
    EXPECT_EQ(frame.data, rows);
  }
}

TEST_F(LidarNode, LineStampIsItsOwnTimeElseFrameTimePlusLineIndexTimes892Us) {
  ASSERT_NO_FATAL_FAILURE(Running());
  struct Case {
    Line line;
    int32_t sec;
    uint32_t nanosec;
  };
  Case const cases[] = {
      {{1, 3, 4, 0, 1'000'000}, 1, 2'676'000},  // 1,002,676 us
      {{1, 4, 4, 2'500'000, 1'000'000}, 2, 500'000'000},
      {{1, 5, 4, 0, 0}, 0, 0},
  };
  for (auto const& c : cases) Send(c.line);
  ASSERT_TRUE(lines->waitForCount(std::size(cases)));

  auto const published = lines->messages();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(published[i].header.stamp.sec, cases[i].sec);
    EXPECT_EQ(published[i].header.stamp.nanosec, cases[i].nanosec);
  }
}

TEST_F(LidarNode, FrameIdChangeReachesLaterLinesWhileTheFrameKeepsItsFirst) {
  ASSERT_NO_FATAL_FAILURE(Running());
  Send({1, 0});
  Send({1, 1});
  ASSERT_TRUE(lines->waitForCount(2));
  Change({"frame_id", "lidar_front"}, "Parameter frame_id changed to: lidar_front");
  Send({1, 2});
  Send({2, 0});
  ASSERT_TRUE(frames->waitForCount(1));
  ASSERT_TRUE(lines->waitForCount(4));

  std::vector<std::string> ids;
  for (auto const& line : lines->messages()) ids.push_back(line.header.frame_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"pelno_lidar", "pelno_lidar", "lidar_front", "lidar_front"}));
  EXPECT_EQ(frames->last()->header.frame_id, "pelno_lidar");
  EXPECT_EQ(frames->last()->height, 3u);
}

TEST_F(LidarNode, LineOfAnotherWidthClosesTheFrameSoFar) {
  ASSERT_NO_FATAL_FAILURE(Running());
  Send({1, 0, 10});
  Send({1, 1, 10});
  Send({1, 2, 5});
  Send({1, 3, 5});
  Send({2, 0, 10});
  ASSERT_TRUE(frames->waitForCount(2));

  auto const stacked = frames->messages();
  EXPECT_EQ(stacked[0].height, 2u);
  EXPECT_EQ(stacked[0].width, 10u);
  EXPECT_EQ(stacked[0].data.size(), 2u * 10u * 26u);
  EXPECT_EQ(stacked[1].height, 2u);
  EXPECT_EQ(stacked[1].width, 5u);
  EXPECT_EQ(stacked[1].data.size(), 2u * 5u * 26u);
}

TEST_F(LidarNode, ParameterChangesRebuildTheClientQuietly) {
  ASSERT_NO_FATAL_FAILURE(Running());
  FakeSensor second;
  second.AnswerLikeASensor();

  EXPECT_FALSE(remote->Set({"sensor_port", 70000}).successful);
  EXPECT_EQ(sensor.Connections(), 1u);
  EXPECT_EQ(Count("Stopping sensor for reinitialization..."), 0u);

  Change({"sensor_port", static_cast<int>(second.Port())}, "Sensor initialized successfully");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Stopping sensor for reinitialization..."));
  EXPECT_EQ(FramesWithId(STOP), 1u);
  EXPECT_TRUE(second.WaitForConnections(1));
  second.SendFrame(POINT_CLOUD, [] {
    PointCloudPayload payload;
    payload.columns = PointCloudColumns::Sequence(3);
    return payload.Build();
  }());
  ASSERT_TRUE(lines->waitForCount(1));
  EXPECT_EQ(lines->last()->width, 3u);
  // The client the node let go closed its link: no fault, neither logged nor on diagnostics.
  EXPECT_TRUE(sensor.WaitForClientClose());
  Settle();
  EXPECT_EQ(Count("TCP connection closed by remote host"), 0u);
  EXPECT_EQ(Count("Lost the sensor"), 0u);
  for (auto const& array : diagnostics->messages()) {
    for (auto const& status : array.status) EXPECT_NE(status.level, DiagnosticStatus::ERROR) << status.message;
  }
}

// Inactive means silent: a change rebuilds the client without starting it; the next
// activation starts it.
TEST_F(LidarNode, ChangesWhileInactiveRebuildWithoutStarting) {
  FakeSensor second;
  second.AnswerLikeASensor();
  Make(AtFakeSensor());
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  Change({"sensor_port", static_cast<int>(second.Port())}, "Sensor initialized; it starts on activation");
  EXPECT_TRUE(second.WaitForConnections(1));
  EXPECT_EQ(Count("Starting sensor..."), 0u);
  auto const starts = [&] {
    auto const received = second.Frames();
    return std::count_if(received.begin(), received.end(), [](auto const& frame) { return frame.id == START; });
  };
  EXPECT_EQ(starts(), 0);

  ASSERT_TRUE(Matched());
  ASSERT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  EXPECT_TRUE(WaitUntil([&] { return starts() == 1; }));
  EXPECT_EQ(sensor.Connections(), 0u);
}

TEST_F(LidarNode, ServicesStopStartAndRebootTheSameClient) {
  SetLogLevel(rclcpp::Logger::Level::Debug);
  ASSERT_NO_FATAL_FAILURE(Running());

  auto response = Call("~/stop_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor stopped");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor stopped via service"));
  // A second stop has nothing to do, and says so.
  response = Call("~/stop_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor already stopped");
  EXPECT_EQ(FramesWithId(STOP), 1u);

  // Lines are told apart by their stamp's seconds. Point clouds are handled one
  // after the other: once the second has been seen, the first was dropped while
  // stopped (the second may race the start below and is not judged).
  Send({1, 0, 4, 10'000'000});
  Send({1, 1, 4, 11'000'000});
  ASSERT_TRUE(WaitUntil([&] { return Count("Point cloud received") >= 2; }));
  response = Call("~/start_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor started");
  response = Call("~/start_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor already running");
  EXPECT_EQ(FramesWithId(START), 2u);
  Send({1, 2, 4, 12'000'000});
  auto const seconds = [&] {
    std::vector<int32_t> found;
    for (auto const& line : lines->messages()) found.push_back(line.header.stamp.sec);
    return found;
  };
  ASSERT_TRUE(WaitUntil([&] { return !seconds().empty() && seconds().back() == 12; }));
  auto const published = seconds();
  EXPECT_EQ(std::count(published.begin(), published.end(), 10), 0);

  response = Call("~/reboot_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor reboot command sent");
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_WARN, "Sensor reboot requested"));
  EXPECT_TRUE(WaitUntil([&] { return FramesWithId(REBOOT) == 1; }));
}

// The sensor drops its link to reboot and comes back idle a few seconds later: the
// node expects that, says "rebooting", and streams again by itself.
TEST_F(LidarNode, StreamsAgainByItselfAfterARebootItAskedFor) {
  ASSERT_NO_FATAL_FAILURE(Running());
  pelno::test::PointCloudStream stream;
  stream.linesPerSecond = 200;
  stream.onlyWhileRunning = true;
  sensor.StartStreaming(stream);
  ASSERT_TRUE(lines->waitForCount(3));

  auto const response = Call("~/reboot_sensor");
  EXPECT_TRUE(response->success);
  EXPECT_EQ(response->message, "Sensor reboot command sent");
  auto const rebooting = HealthWith("rebooting");
  ASSERT_TRUE(rebooting);
  EXPECT_EQ(rebooting->level, DiagnosticStatus::WARN);
  ASSERT_TRUE(WaitUntil([&] { return Count("Reconnected to sensor at 127.0.0.1:") == 1; }, std::chrono::seconds(15)));
  size_t const before = lines->count();
  EXPECT_TRUE(lines->waitForCount(before + 3));
  EXPECT_EQ(FramesWithId(START), 2u);
  EXPECT_EQ(Count("Lost the sensor"), 0u);
  EXPECT_TRUE(HealthWith("streaming"));
}

// The sensor takes one client: a rebuild lets the old client go before the new one
// connects, so no valid change is ever taken for a lost sensor.
TEST_F(LidarNode, EveryValidChangeRebuildsWithoutALoss) {
  ASSERT_NO_FATAL_FAILURE(Running());
  rclcpp::Parameter const changes[] = {
      {"buffer_size", 300},
      {"sensor_port", static_cast<int>(sensor.Port())},
      {"sensor_ip", "127.0.0.1"},
      {"buffer_size", 224},
  };
  size_t connections = sensor.Connections();
  for (auto const& change : changes) {
    SCOPED_TRACE(change.get_name());
    ASSERT_NO_FATAL_FAILURE(Change(change, "Sensor initialized successfully"));
    ASSERT_TRUE(sensor.WaitForConnections(++connections));
  }
  ASSERT_TRUE(HealthWith("streaming"));
  EXPECT_EQ(sensor.TurnedAway(), 0u);
  EXPECT_EQ(Count("Lost the sensor"), 0u);
  EXPECT_EQ(Count("Reconnecting"), 0u);
  for (auto const& line : log->lines(LoggerName())) EXPECT_LT(line.severity, RCUTILS_LOG_SEVERITY_ERROR) << line.message;
  for (auto const& array : diagnostics->messages()) {
    for (auto const& status : array.status) EXPECT_NE(status.level, DiagnosticStatus::ERROR) << status.message;
  }
}

// The link drops while streaming: said at once, then the node builds a new client by
// itself, starts it and streams again.
TEST_F(LidarNode, ComesBackByItselfAfterTheLinkIsLost) {
  ASSERT_NO_FATAL_FAILURE(Running());
  auto const healthy = HealthWith("streaming");
  ASSERT_TRUE(healthy);
  EXPECT_EQ(healthy->level, DiagnosticStatus::OK);
  EXPECT_EQ(healthy->hardware_id, "127.0.0.1");
  EXPECT_EQ(Value(*healthy, "address"), "127.0.0.1:" + std::to_string(sensor.Port()));
  EXPECT_EQ(Value(*healthy, "lifecycle state"), "active");
  EXPECT_EQ(Value(*healthy, "reconnect attempts"), "0");
  EXPECT_NE(Value(*healthy, "lines/s"), "<none>");
  EXPECT_NE(Value(*healthy, "frames/s"), "<none>");

  sensor.Reset();
  std::string const lost = "Lost the sensor at 127.0.0.1:" + std::to_string(sensor.Port());
  ASSERT_TRUE(WaitUntil([&] { return Count(lost) == 1; }));
  ASSERT_TRUE(sensor.WaitForConnections(2));
  EXPECT_TRUE(WaitUntil([&] { return Count("Reconnected to sensor at 127.0.0.1:") == 1; }));
  // The fake sensor kept streaming across the reset: taken as running, not started again.
  EXPECT_EQ(Count("Sensor found already streaming; taking it as running"), 1u);
  Send({1, 0});
  ASSERT_TRUE(lines->waitForCount(1));

  bool errorSaid = false;
  bool reconnectedSaid = false;
  for (auto const& array : diagnostics->messages()) {
    for (auto const& status : array.status) {
      errorSaid |= status.level == DiagnosticStatus::ERROR && status.hardware_id == "127.0.0.1";
      reconnectedSaid |= status.level == DiagnosticStatus::OK && status.message == "reconnected";
    }
  }
  EXPECT_TRUE(errorSaid);
  EXPECT_TRUE(reconnectedSaid);
}

// With the sensor gone for good, the node keeps trying, says so once a second, and a
// deactivation neither waits for the dead link nor goes on trying.
TEST_F(LidarNode, ASensorThatStaysGoneHoldsNothingUp) {
  SetLogLevel(rclcpp::Logger::Level::Debug);  // each attempt's "Connecting to sensor at" is a DEBUG line
  std::optional<FakeSensor> doomed(std::in_place);
  doomed->AnswerLikeASensor();
  Make({{"sensor_ip", "127.0.0.1"}, {"sensor_port", static_cast<int>(doomed->Port())}});
  ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  ASSERT_TRUE(Matched());
  ASSERT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  doomed.reset();
  ASSERT_TRUE(WaitUntil([&] { return Count("Lost the sensor at 127.0.0.1:") == 1; }));
  auto const reconnecting = HealthWith("reconnecting");
  ASSERT_TRUE(reconnecting);
  EXPECT_EQ(reconnecting->level, DiagnosticStatus::ERROR);
  ASSERT_TRUE(WaitUntil([&] { return Count("Reconnecting to sensor at 127.0.0.1:") >= 1; }));

  auto const started = std::chrono::steady_clock::now();
  EXPECT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  size_t const attempts = Count("Connecting to sensor at");
  // Two pauses of the backoff's first steps: no attempt once inactive.
  EXPECT_FALSE(WaitUntil([&] { return Count("Connecting to sensor at") > attempts; }, std::chrono::milliseconds(1500)));
  EXPECT_EQ(Cleanup(), State::PRIMARY_STATE_UNCONFIGURED);
}

// Point clouds the SDK reports discarded turn the next health status to WARN, with their count.
TEST_F(LidarNode, SdkDiscardsShowOnTheHealthStatus) {
  ASSERT_NO_FATAL_FAILURE(Running());
  // Lines keep coming: a silent sensor's status would say so instead.
  pelno::test::PointCloudStream stream;
  stream.linesPerSecond = 200;
  sensor.StartStreaming(stream);
  ASSERT_TRUE(HealthWith("streaming"));
  // As the SDK's data handler reports them, through the forwarder the node installed.
  pelno_ros2::utils::makeSdkLogForwarder(rclcpp::get_logger("sdk"))(
      pelno::sdk::WARNING, L"In the last 10 seconds 7 point clouds were discarded because the callback was busy.");
  auto const warned = HealthWith("streaming; the SDK discarded");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, DiagnosticStatus::WARN);
  EXPECT_EQ(Value(*warned, "point clouds discarded"), "7");
  auto const after = HealthWith("streaming");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->level, DiagnosticStatus::OK);
}

// A line dropped while the sensor was stopped leaves its frame short: that frame is
// not published, the next whole one is.
TEST_F(LidarNode, AFrameMissingALineDroppedWhileStoppedIsNotPublished) {
  ASSERT_NO_FATAL_FAILURE(Running());
  SetLogLevel(rclcpp::Logger::Level::Debug);
  ASSERT_TRUE(Call("~/stop_sensor")->success);
  Send({2, 0});
  ASSERT_TRUE(WaitUntil([&] { return Count("Point cloud received") >= 1; }));
  ASSERT_TRUE(Call("~/start_sensor")->success);
  for (uint8_t i = 1; i < 3; ++i) Send({2, i});
  for (uint8_t i = 0; i < 3; ++i) Send({3, i});
  Send({4, 0});
  ASSERT_TRUE(lines->waitForCount(6));
  ASSERT_TRUE(frames->waitForCount(1));
  Settle();
  auto const stacked = frames->messages();
  ASSERT_EQ(stacked.size(), 1u);
  EXPECT_EQ(stacked[0].height, 3u);
  EXPECT_EQ(stacked[0].header, lines->messages()[2].header);  // frame 3's first line
}

TEST_F(LidarNode, DeactivateKeepsTheHeldLinesForTheNextFrame) {
  ASSERT_NO_FATAL_FAILURE(Running());
  for (uint8_t i = 0; i < 3; ++i) Send({1, i});
  ASSERT_TRUE(lines->waitForCount(3));

  EXPECT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor stopped successfully"));
  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(sensor.WaitForConnections(2));
  Send({2, 0});
  ASSERT_TRUE(frames->waitForCount(1));
  EXPECT_EQ(frames->last()->height, 3u);
}

TEST_F(LidarNode, SensorErrorsAndAlertsBecomeDiagnostics) {
  ASSERT_NO_FATAL_FAILURE(Running());
  sensor.SendFrame(CRITICAL_HARDWARE_ERROR, {0});
  ASSERT_TRUE(diagnostics->waitForCount(1));
  sensor.SendFrame(EYE_SAFETY_ALERT, {0, 1});
  ASSERT_TRUE(diagnostics->waitForCount(2));

  auto const sent = diagnostics->messages();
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
  ASSERT_NO_FATAL_FAILURE(Running());
  EXPECT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(Cleanup(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_TRUE(sensor.WaitForClientClose());
  EXPECT_TRUE(WaitUntil([&] { return !HasService("~/start_sensor"); }));

  // The parameters stay declared: configuring again reads them.
  EXPECT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(sensor.WaitForConnections(2));
  size_t const stops = FramesWithId(STOP);
  EXPECT_EQ(Shutdown(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(FramesWithId(STOP), stops + 1);
  EXPECT_TRUE(sensor.WaitForClientClose());

  Destroy();
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Lidar Node shutting down"));
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Pelno Lidar Node destroyed"));
}

// A node that finds the sensor already streaming (left so by a node before it, a
// crashed one, or another client) takes it as running instead of failing to start it.
TEST_F(LidarNode, SensorLeftStreamingByAnEarlierNodeIsTakenAsRunning) {
  // The first node leaves it streaming: started while inactive, then cleaned up,
  // which lets the client go without a stop.
  ASSERT_NO_FATAL_FAILURE(Running());
  ASSERT_EQ(Deactivate(), State::PRIMARY_STATE_INACTIVE);
  ASSERT_TRUE(Call("~/start_sensor")->success);
  ASSERT_EQ(Cleanup(), State::PRIMARY_STATE_UNCONFIGURED);
  ASSERT_TRUE(sensor.WaitForClientClose());
  size_t const starts = FramesWithId(START);
  log->clear();

  ASSERT_NO_FATAL_FAILURE(Running());  // a second node; the first goes
  EXPECT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor found already streaming; taking it as running"));
  EXPECT_EQ(Count("Failed to initialize sensor"), 0u);
  EXPECT_EQ(FramesWithId(START), starts);
  Send({1, 0});
  ASSERT_TRUE(lines->waitForCount(1));
  // It stops the sensor it found on the first call.
  auto const response = Call("~/stop_sensor");
  EXPECT_TRUE(response->success) << response->message;
}

}  // namespace

namespace {

// A frame that an outage cut short is never published, even when its remaining
// lines come after the reconnect; the next frame is, once it is whole.
TEST_F(LidarNode, AFrameCutShortByAnOutageIsDropped) {
  ASSERT_NO_FATAL_FAILURE(Running());
  for (uint8_t i = 0; i < 3; ++i) Send({5, i});
  ASSERT_TRUE(lines->waitForCount(3));
  sensor.Close();
  ASSERT_TRUE(WaitUntil([&] { return Count("Reconnected to sensor at 127.0.0.1:") == 1; }, std::chrono::seconds(10)));
  // The rest of frame 5, then frame 6 whole, then the line that closes it.
  for (uint8_t i = 3; i < 5; ++i) Send({5, i});
  for (uint8_t i = 0; i < 4; ++i) Send({6, i});
  Send({7, 0});
  ASSERT_TRUE(lines->waitForCount(10));
  ASSERT_TRUE(frames->waitForCount(1));
  Settle();
  auto const sent = frames->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].height, 4u);
}

// A sensor whose clock went backwards (it restarted) starts a new frame, said once
// with both stamps; the frame it cut is not published.
TEST_F(LidarNode, StampsGoingBackwardsStartANewFrame) {
  ASSERT_NO_FATAL_FAILURE(Running());
  for (uint8_t i = 0; i < 3; ++i) Send({5, i, 4, 86000000 + i * 1000u});
  // The same frame number again, from a clock that restarted.
  for (uint8_t i = 0; i < 2; ++i) Send({5, i, 4, 1000000 + i * 1000u});
  Send({6, 0, 4, 1010000});
  ASSERT_TRUE(lines->waitForCount(6));
  ASSERT_TRUE(frames->waitForCount(1));
  Settle();
  auto const sent = frames->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].height, 2u);
  EXPECT_EQ(rclcpp::Time(sent[0].header.stamp).nanoseconds(), 1000000000);
  EXPECT_EQ(Count("Sensor stamps went backwards from 86002000 to 1000000 us"), 1u);
  EXPECT_EQ(Count("Sensor stamps went backwards"), 1u);
}

// Lines counted as they come from the sensor, published or not; a node without
// readers says so instead of reading as a dead sensor.
TEST_F(LidarNode, HealthCountsLinesReceivedAndSaysWhenNobodyReads) {
  ASSERT_NO_FATAL_FAILURE(Running());
  lines.reset();
  frames.reset();
  ASSERT_TRUE(WaitUntil([&] {
    return node->count_subscribers(Topic("points_line")) == 0 && node->count_subscribers(Topic("points_frame")) == 0;
  }));
  pelno::test::PointCloudStream stream;
  stream.linesPerSecond = 500;
  sensor.StartStreaming(stream);
  auto const health = HealthWith("streaming, no subscribers");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->level, DiagnosticStatus::OK);
  auto const later = HealthWith("streaming, no subscribers");
  ASSERT_TRUE(later);
  EXPECT_GT(std::stod(Value(*later, "lines/s received")), 100.0) << Value(*later, "lines/s received");
  EXPECT_EQ(Value(*later, "lines/s"), "0.0");
}

// A sensor started that then sends nothing is said to be silent on the health status.
TEST_F(LidarNode, ASilentStreamingSensorIsSaidToBeSilent) {
  ASSERT_NO_FATAL_FAILURE(Running());
  auto const silent = HealthWith("no data for", std::chrono::seconds(4));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->level, DiagnosticStatus::WARN);
  EXPECT_EQ(Count("No data from the sensor at 127.0.0.1:"), 1u);
}

}  // namespace
