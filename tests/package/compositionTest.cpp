#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloudDigest.h"
#include "composition_interfaces/srv/load_node.hpp"
#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "rcl/publisher.h"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_components/component_manager.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/childProcess.h"
#include "support/logCapture.h"
#include "support/ros/rosHarness.h"

namespace {

// Messages handed to rcl for the middleware, by topic: what a node sends through DDS.
struct DdsWrites {
  std::mutex mutex;
  std::map<std::string, size_t> byTopic;
};
DdsWrites& Writes() {
  static DdsWrites writes;
  return writes;
}
size_t WritesTo(std::string const& topic) {
  std::lock_guard<std::mutex> lock(Writes().mutex);
  auto const found = Writes().byTopic.find(topic);
  return found == Writes().byTopic.end() ? 0 : found->second;
}

}  // namespace

// rclcpp hands every message that goes to DDS to rcl_publish; intra-process delivery
// does not. This definition stands in front of rcl's (the program exports it), counts
// the call by topic and passes it on.
extern "C" __attribute__((visibility("default"))) rcl_ret_t rcl_publish(const rcl_publisher_t* publisher,
                                                                        const void* ros_message,
                                                                        rmw_publisher_allocation_t* allocation) {
  using Publish = rcl_ret_t (*)(const rcl_publisher_t*, const void*, rmw_publisher_allocation_t*);
  static Publish const next = reinterpret_cast<Publish>(dlsym(RTLD_NEXT, "rcl_publish"));
  if (char const* topic = rcl_publisher_get_topic_name(publisher)) {
    std::lock_guard<std::mutex> lock(Writes().mutex);
    ++Writes().byTopic[topic];
  }
  return next(publisher, ros_message, allocation);
}

namespace {

using namespace std::chrono_literals;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using pelno::test::ChildProcess;
using pelno::test::CloudDigest;
using pelno::test::NodeClient;
using pelno::test::StampNs;
using pelno::test::TestNamespace;
using pelno::test::WaitUntil;
using sensor_msgs::msg::PointCloud2;

// Every message of one topic, taken as the unique_ptr that intra-process delivery hands over.
template <typename Message>
class OwnedCapture {
 public:
  OwnedCapture(rclcpp::Node& node, std::string const& topic) {
    subscription_ = node.create_subscription<Message>(
        topic, rclcpp::QoS(rclcpp::KeepLast(1000)).reliable(), [this](std::unique_ptr<Message> message) {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back(std::move(*message));
        });
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  typename rclcpp::Subscription<Message>::SharedPtr subscription_;
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// A component container in this process, as component_container runs one: the
// standard component manager on a single-threaded executor, with a consumer node
// and a client node beside it. Components are loaded from the installed package
// through the manager's load_node service, as `ros2 component load` does.
class Composition : public ::testing::Test {
 protected:
  void SetUp() override {
    context.emplace();
    executor = std::make_shared<rclcpp::executors::SingleThreadedExecutor>();
    manager = std::make_shared<rclcpp_components::ComponentManager>(
        executor, "pelno_test_container",
        rclcpp::NodeOptions().start_parameter_services(false).start_parameter_event_publisher(false).arguments(
            {"--ros-args", "-r", "__ns:=" + TestNamespace()}));
    consumer = std::make_shared<rclcpp::Node>("pelno_test_consumer", TestNamespace(),
                                              rclcpp::NodeOptions().use_intra_process_comms(true));
    client = std::make_shared<rclcpp::Node>("pelno_test_client", TestNamespace());
    executor->add_node(manager);
    executor->add_node(consumer);
    executor->add_node(client);
    spinner = std::thread([this] {
      while (!stop) executor->spin_once(100ms);
    });
  }
  void TearDown() override {
    stop = true;
    executor->cancel();
    spinner.join();
    // Subscriptions go while no wait set holds them (see NodeClient).
    captures.clear();
    remote.reset();
    load.reset();
    executor->remove_node(client);
    executor->remove_node(consumer);
    executor->remove_node(manager);
    // Unloads the components, while nothing spins.
    manager.reset();
    client.reset();
    consumer.reset();
    executor.reset();
    context.reset();
  }

  // Loads a node class of the installed package with intra-process communication on;
  // returns the node's full name.
  std::string Load(std::string const& plugin, std::vector<rclcpp::Parameter> const& parameters) {
    using composition_interfaces::srv::LoadNode;
    if (!load) load = client->create_client<LoadNode>(TestNamespace() + "/pelno_test_container/_container/load_node");
    if (!load->wait_for_service(10s)) throw std::runtime_error("no load_node service");
    auto request = std::make_shared<LoadNode::Request>();
    request->package_name = "pelno_sdk";
    request->plugin_name = plugin;
    request->node_namespace = TestNamespace();
    for (auto const& parameter : parameters) request->parameters.push_back(parameter.to_parameter_msg());
    request->extra_arguments.push_back(rclcpp::Parameter("use_intra_process_comms", true).to_parameter_msg());
    // The answer is copied out in the callback (see NodeClient on rclcpp's futures).
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<LoadNode::Response> response;
    load->async_send_request(request, [&](rclcpp::Client<LoadNode>::SharedFuture future) {
      std::lock_guard<std::mutex> lock(mutex);
      response = *future.get();
      answered.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!answered.wait_for(lock, 30s, [&] { return response.has_value(); })) {
      throw std::runtime_error("load_node did not answer");
    }
    if (!response->success) throw std::runtime_error("load_node failed: " + response->error_message);
    remote.emplace(client, response->full_node_name);
    return response->full_node_name;
  }

  // A capture of a topic on the consumer node, kept until nothing spins any more.
  template <typename Message>
  OwnedCapture<Message>& Capture(std::string const& topic) {
    auto capture = std::make_shared<OwnedCapture<Message>>(*consumer, topic);
    captures.push_back(capture);
    return *capture;
  }

  std::optional<pelno::test::RosContext> context;
  std::shared_ptr<rclcpp::executors::SingleThreadedExecutor> executor;
  std::shared_ptr<rclcpp_components::ComponentManager> manager;
  rclcpp::Node::SharedPtr consumer;
  rclcpp::Node::SharedPtr client;
  rclcpp::Client<composition_interfaces::srv::LoadNode>::SharedPtr load;
  std::optional<NodeClient> remote;
  std::vector<std::shared_ptr<void>> captures;
  std::atomic<bool> stop{false};
  std::thread spinner;
};

struct Digest {
  std::string kind;
  int64_t stamp = 0;
  uint64_t digest = 0;
};

std::vector<Digest> ParseDigests(std::string const& output) {
  std::vector<Digest> digests;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Digest digest;
    if (fields >> digest.kind >> digest.stamp >> digest.digest) digests.push_back(digest);
  }
  return digests;
}

TEST_F(Composition, LidarLinesAndFramesReachAnInProcessReaderWithoutDdsAndEqualWhatAnotherProcessGets) {
  // Frames of 8 lines, so that several complete within a second.
  ChildProcess sensor({PELNO_FAKE_SENSOR_PROGRAM, "0", "400", "--lines-per-frame", "8"});
  auto const port = sensor.WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor.Output();

  std::string const name = TestNamespace() + "/pelno_lidar_node";
  std::string const lineTopic = name + "/points_line";
  std::string const frameTopic = name + "/points_frame";
  auto& lines = Capture<PointCloud2>(lineTopic);
  auto& frames = Capture<PointCloud2>(frameTopic);
  ASSERT_EQ(Load("pelno_ros2::PelnoLidarNode", {rclcpp::Parameter("sensor_ip", "127.0.0.1"),
                                                rclcpp::Parameter("sensor_port", std::stoi(*port))}),
            name);
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE);

  // Only the reader in this process listens: everything comes, nothing goes to DDS.
  ASSERT_TRUE(WaitUntil([&] { return lines.count() >= 40 && frames.count() >= 3; }, 20s));
  EXPECT_EQ(WritesTo(lineTopic), 0u);
  EXPECT_EQ(WritesTo(frameTopic), 0u);
  for (auto const& topic : {lineTopic, frameTopic}) {
    auto const publishers = consumer->get_publishers_info_by_topic(topic);
    ASSERT_EQ(publishers.size(), 1u) << topic;
    EXPECT_EQ(publishers[0].qos_profile().reliability(), rclcpp::ReliabilityPolicy::Reliable) << topic;
    EXPECT_EQ(publishers[0].qos_profile().durability(), rclcpp::DurabilityPolicy::Volatile) << topic;
  }

  // A reader in another process appears: it gets, through DDS, the same messages.
  {
    ChildProcess reader({PELNO_CLOUD_READER_PROGRAM, name});
    ASSERT_TRUE(reader.WaitForLine("ready", 20s)) << reader.Output();
    ASSERT_TRUE(WaitUntil(
        [&] {
          auto const digests = ParseDigests(reader.Output());
          size_t framesRead = 0;
          for (auto const& digest : digests) framesRead += digest.kind == "frame" ? 1 : 0;
          return digests.size() - framesRead >= 40 && framesRead >= 3;
        },
        20s))
        << reader.Output();
    int const status = reader.Interrupt();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << reader.Output();
    EXPECT_GT(WritesTo(lineTopic), 0u);
    EXPECT_GT(WritesTo(frameTopic), 0u);

    std::map<int64_t, uint64_t> inProcess[2];
    for (auto const& line : lines.messages()) inProcess[0][StampNs(line)] = CloudDigest(line);
    for (auto const& frame : frames.messages()) inProcess[1][StampNs(frame)] = CloudDigest(frame);
    size_t compared[2] = {0, 0};
    for (auto const& read : ParseDigests(reader.Output())) {
      int const kind = read.kind == "frame" ? 1 : 0;
      auto const found = inProcess[kind].find(read.stamp);
      // The last messages before the reader ended may not have been taken here yet.
      if (found == inProcess[kind].end()) continue;
      EXPECT_EQ(found->second, read.digest) << read.kind << " stamped " << read.stamp;
      ++compared[kind];
    }
    EXPECT_GE(compared[0], 40u);
    EXPECT_GE(compared[1], 3u);
  }

  // Once it has gone, the node again sends nothing to DDS.
  ASSERT_TRUE(WaitUntil(
      [&] { return consumer->count_subscribers(lineTopic) == 1 && consumer->count_subscribers(frameTopic) == 1; },
      20s));
  size_t const settled = lines.count() + 8;
  ASSERT_TRUE(WaitUntil([&] { return lines.count() >= settled; }, 20s));
  size_t const lineWrites = WritesTo(lineTopic);
  size_t const frameWrites = WritesTo(frameTopic);
  size_t const moreLines = lines.count() + 40;
  size_t const moreFrames = frames.count() + 3;
  ASSERT_TRUE(WaitUntil([&] { return lines.count() >= moreLines && frames.count() >= moreFrames; }, 20s));
  EXPECT_EQ(WritesTo(lineTopic), lineWrites);
  EXPECT_EQ(WritesTo(frameTopic), frameWrites);
}

TEST_F(Composition, CameraNodeLoadsAsAComponentAndPublishesInProcess) {
  if (!PELNO_SIMULATED_CAMERAS) GTEST_SKIP() << "needs the simulated camera platform";
  // A simulated camera for the camera component's SDK, which opens its platform
  // when the first camera is made.
  setenv("ARENA_SIM_CAMERAS", "192.168.10.3,CAM-0001,50", 1);
  std::string const name = TestNamespace() + "/pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name + "/image_raw");
  ASSERT_EQ(Load("pelno_ros2::PelnoCameraNode", {rclcpp::Parameter("camera_ip", "192.168.10.3")}), name);
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE);
  ASSERT_TRUE(WaitUntil([&] { return images.count() >= 20; }, 20s));
  EXPECT_EQ(WritesTo(name + "/image_raw"), 0u);
  auto const received = images.messages();
  EXPECT_EQ(received.back().encoding, "rgb8");
  // Every frame, in order: the simulated camera stamps frame n at n x 50 ms.
  for (size_t i = 1; i < received.size(); ++i) {
    EXPECT_EQ(rclcpp::Time(received[i].header.stamp) - rclcpp::Time(received[i - 1].header.stamp), 50ms)
        << "image " << i;
  }
}

}  // namespace
