// The lidar node converts, collects and publishes only what someone reads; for
// those who read, lines and frames are what they would be if all were read.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataTypes/lazyPointCloud.h"
#include "lifecycle_msgs/msg/state.hpp"
#include "nodes/nodeFixture.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/lidar_node.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/pointCloudPayload.h"

namespace {

using lifecycle_msgs::msg::State;
using pelno::test::FakeSensor;
using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;
using pelno_ros2::PelnoLidarNode;
using sensor_msgs::msg::PointCloud2;

constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr char LINE_PUBLISHED[] = "Publishing line point cloud";
constexpr char FRAME_PUBLISHED[] = "Publishing aggregated frame";

struct Line {
  uint32_t frame;
  uint8_t index;
  size_t points = 4;
};

PointCloudPayload Payload(Line const& line) {
  PointCloudPayload payload;
  payload.metaData.frameNumber = line.frame;
  payload.metaData.lineNumber = line.index;
  payload.metaData.frameTimestampUs = 1'000'000 + uint64_t{line.frame} * 100'000;
  payload.metaData.lineTimestampUs = payload.metaData.frameTimestampUs + uint64_t{line.index} * 1'000;
  payload.columns = PointCloudColumns::Sequence(line.points, line.frame * 256 + line.index);
  return payload;
}

// The line message a reader of every line gets: the conversion of the same bytes.
PointCloud2 LineMessage(Line const& line) {
  PointCloudPayload const payload = Payload(line);
  auto cloud = std::make_unique<pelno::data::LazyPointCloud>();
  cloud->Deserialize(payload.Build());
  return *pelno_ros2::utils::convertPointCloud(std::move(cloud), "pelno_lidar", payload.metaData.lineTimestampUs);
}

// The frame of these lines: their rows stacked, with the first line's header.
PointCloud2 FrameMessage(std::vector<Line> const& lines) {
  PointCloud2 frame;
  for (auto const& line : lines) {
    PointCloud2 const row = LineMessage(line);
    if (frame.height == 0) {
      frame = row;
      frame.data.clear();
      frame.height = 0;
      frame.row_step = row.width * row.point_step;
    }
    frame.data.insert(frame.data.end(), row.data.begin(), row.data.end());
    ++frame.height;
  }
  return frame;
}

std::vector<Line> WholeFrame(uint32_t frame, uint8_t lines, size_t points = 4) {
  std::vector<Line> all;
  for (uint8_t i = 0; i < lines; ++i) all.push_back({frame, i, points});
  return all;
}

// A running lidar node at a fake sensor, its debug lines captured, its topics
// read by captures that a test creates when it wants them.
class LidarNodePublishing : public pelno::test::NodeFixture<PelnoLidarNode> {
 protected:
  LidarNodePublishing() : NodeFixture("pelno_lidar_node") {}

  void SetUp() override {
    NodeFixture::SetUp();
    sensor.AnswerLikeASensor();
    Make({{"sensor_ip", "127.0.0.1"}, {"sensor_port", static_cast<int>(sensor.Port())}, {"buffer_size", 1024}});
    SetLogLevel(rclcpp::Logger::Level::Debug);
    ASSERT_EQ(Configure(), State::PRIMARY_STATE_INACTIVE);
    ASSERT_EQ(Activate(), State::PRIMARY_STATE_ACTIVE);
    ASSERT_TRUE(Logged(RCUTILS_LOG_SEVERITY_INFO, "Sensor started successfully"));
  }
  void TearDown() override {
    Destroy();
    // No capture callback may run while the captures go.
    if (spin) spin->Stop();
    lines.reset();
    frames.reset();
    NodeFixture::TearDown();
  }

  // Subscribes and returns once the node's publisher serves the subscription.
  void Read(std::optional<TopicCapture<PointCloud2>>& capture, std::string const& topic) {
    capture.emplace(*client, Topic(topic), rclcpp::QoS(4096).reliable());
    ASSERT_TRUE(WaitUntil([&] { return capture->publishers() > 0; }));
  }
  void Send(std::vector<Line> const& all) {
    for (auto const& line : all) sensor.SendFrame(POINT_CLOUD, Payload(line).Build());
    sent += all.size();
  }
  // Waits until the node has taken every line sent so far. Lines are handled
  // one after the other: all but the last are done with.
  bool Received() const {
    return WaitUntil([&] { return Count("Point cloud received") >= sent; });
  }
  // A round trip through the executor that serves the captures: messages that
  // were waiting for them have been taken on return.
  void Settle() { remote->State(); }

  FakeSensor sensor;
  size_t sent = 0;
  std::optional<TopicCapture<PointCloud2>> lines;
  std::optional<TopicCapture<PointCloud2>> frames;
};

TEST_F(LidarNodePublishing, WithoutSubscribersNoLineIsPublishedAndNoFrameBuilt) {
  Send(WholeFrame(1, 3));
  Send(WholeFrame(2, 3));
  Send({{3, 0}, {3, 1}});
  ASSERT_TRUE(Received());

  EXPECT_EQ(Count(LINE_PUBLISHED), 0u);
  EXPECT_EQ(Count(FRAME_PUBLISHED), 0u);
}

TEST_F(LidarNodePublishing, LineSubscriberAloneGetsEveryLineAsConvertedAndNoFrameIsBuilt) {
  ASSERT_NO_FATAL_FAILURE(Read(lines, "points_line"));
  std::vector<Line> all = WholeFrame(1, 3);
  for (auto const& line : WholeFrame(2, 3, 7)) all.push_back(line);
  all.push_back({3, 0});
  Send(all);
  ASSERT_TRUE(lines->waitForCount(all.size()));
  ASSERT_TRUE(Received());

  auto const got = lines->messages();
  ASSERT_EQ(got.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], LineMessage(all[i]));
  }
  EXPECT_EQ(Count(FRAME_PUBLISHED), 0u);
}

TEST_F(LidarNodePublishing, FrameSubscriberAloneGetsEveryFrameWhileNoLineIsPublished) {
  ASSERT_NO_FATAL_FAILURE(Read(frames, "points_frame"));
  Send(WholeFrame(1, 3));
  Send(WholeFrame(2, 2));
  Send({{3, 0}});
  ASSERT_TRUE(frames->waitForCount(2));
  ASSERT_TRUE(Received());
  Settle();

  auto const got = frames->messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], FrameMessage(WholeFrame(1, 3)));
  EXPECT_EQ(got[1], FrameMessage(WholeFrame(2, 2)));
  EXPECT_EQ(Count(LINE_PUBLISHED), 0u);
}

// A frame that a subscriber joins in its middle is not published: it would lack
// the lines before the join and carry another line's stamp. The next is whole.
TEST_F(LidarNodePublishing, FrameSubscriberJoiningInAFrameGetsWholeFramesFromTheNextOn) {
  ASSERT_NO_FATAL_FAILURE(Read(lines, "points_line"));
  Send({{1, 0}, {1, 1}});
  ASSERT_TRUE(lines->waitForCount(2));

  ASSERT_NO_FATAL_FAILURE(Read(frames, "points_frame"));
  Send({{1, 2}, {1, 3}});
  Send(WholeFrame(2, 4));
  Send({{3, 0}});
  ASSERT_TRUE(lines->waitForCount(9));
  ASSERT_TRUE(frames->waitForCount(1));
  Settle();

  auto const got = frames->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], FrameMessage(WholeFrame(2, 4)));
}

// The frame message keeps its storage from frame to frame: frames that grow and
// shrink in rows and in row length must each hold exactly their own lines.
TEST_F(LidarNodePublishing, FramesOfChangingSizeEachHoldExactlyTheirLines) {
  ASSERT_NO_FATAL_FAILURE(Read(lines, "points_line"));
  ASSERT_NO_FATAL_FAILURE(Read(frames, "points_frame"));
  std::vector<std::vector<Line>> const sizes = {
      WholeFrame(1, 3, 10), WholeFrame(2, 1, 10), WholeFrame(3, 4, 3), WholeFrame(4, 2, 12), WholeFrame(5, 2, 0),
      WholeFrame(6, 2, 5),
  };
  for (auto const& frame : sizes) Send(frame);
  Send({{7, 0}});
  ASSERT_TRUE(frames->waitForCount(sizes.size()));
  ASSERT_TRUE(lines->waitForCount(sent));
  Settle();

  auto const got = frames->messages();
  ASSERT_EQ(got.size(), sizes.size());
  for (size_t f = 0; f < sizes.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(got[f], FrameMessage(sizes[f]));
  }
}

}  // namespace
