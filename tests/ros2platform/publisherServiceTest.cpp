/*
 * Tests lifecycle publishers, topic name resolution and services. Publishers drop messages while
 * inactive, carry their resolved name and QoS, and deliver to a TopicCapture only of the matching
 * type. Names are expanded or rejected by fixed rules. Services can be called in process through
 * callService, and a call waits for a node callback that is already running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ros2_standin/testing.hpp"
#include "ros2platform/rosTestFixture.h"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace {

using diagnostic_msgs::msg::DiagnosticArray;
using pelno::test::RosTest;
using rclcpp_lifecycle::LifecycleNode;
using ros2_standin::testing::callService;
using ros2_standin::testing::LogCapture;
using ros2_standin::testing::TopicCapture;
using sensor_msgs::msg::PointCloud2;
using std_srvs::srv::Trigger;

// Builds a message identified only by its header frame_id, so the test can tell dropped messages
// from delivered ones.
DiagnosticArray withFrameId(const std::string& frame_id) {
  DiagnosticArray message;
  message.header.frame_id = frame_id;
  return message;
}

// The not-activated warning is logged once per inactive period: the two drops before the first
// activation give one line, and the two drops after deactivate add just one more.
TEST_F(RosTest, InactivePublisherDropsAndWarnsOncePerActivationCycle) {
  LogCapture log;
  auto node = std::make_shared<LifecycleNode>("probe");
  auto publisher = node->create_publisher<DiagnosticArray>("~/diagnostics", 10);
  // Created after the publisher but before any publish, so it sees every delivered message.
  TopicCapture<DiagnosticArray> published("/probe/diagnostics");
  const std::string warning =
      "Trying to publish message on the topic '/probe/diagnostics', but the publisher is not activated";

  publisher->publish(withFrameId("dropped 1"));
  publisher->publish(withFrameId("dropped 2"));
  EXPECT_EQ(log.count("LifecyclePublisher", warning), 1u);
  EXPECT_TRUE(log.contains("LifecyclePublisher", RCUTILS_LOG_SEVERITY_WARN, warning));

  node->configure();
  node->activate();  // the base on_activate activates the managed publishers
  EXPECT_TRUE(publisher->is_activated());
  publisher->publish(withFrameId("sent 1"));
  // Both the by-value and the unique_ptr publish overloads must reach subscribers.
  publisher->publish(std::make_unique<DiagnosticArray>(withFrameId("sent 2")));

  node->deactivate();
  publisher->publish(withFrameId("dropped 3"));
  publisher->publish(withFrameId("dropped 4"));
  EXPECT_EQ(log.count("LifecyclePublisher", warning), 2u);

  ASSERT_EQ(published.count(), 2u);
  EXPECT_EQ(published.messages()[0].header.frame_id, "sent 1");
  EXPECT_EQ(published.last()->header.frame_id, "sent 2");
}

// "~/points_line" expands with the namespace /ns and the node name probe. QoS(10) must yield
// keep-last history with depth 10, reliable and volatile.
TEST_F(RosTest, PublisherCarriesItsResolvedTopicAndQos) {
  auto node = std::make_shared<LifecycleNode>("probe", "/ns");
  auto publisher = node->create_publisher<PointCloud2>("~/points_line", rclcpp::QoS(10));
  const auto qos = publisher->get_actual_qos();

  EXPECT_STREQ(publisher->get_topic_name(), "/ns/probe/points_line");
  EXPECT_EQ(qos.history(), rclcpp::HistoryPolicy::KeepLast);
  EXPECT_EQ(qos.depth(), 10u);
  EXPECT_EQ(qos.reliability(), rclcpp::ReliabilityPolicy::Reliable);
  EXPECT_EQ(qos.durability(), rclcpp::DurabilityPolicy::Volatile);
  EXPECT_EQ(publisher->get_subscription_count(), 0u);
  TopicCapture<PointCloud2> capture("/ns/probe/points_line");
  // A capture of another message type on the same name counts neither as a subscription nor
  // receives the PointCloud2; only the matching capture raises the count from 0 to 1.
  TopicCapture<DiagnosticArray> other_type("/ns/probe/points_line");
  EXPECT_EQ(publisher->get_subscription_count(), 1u);

  // Activates the publisher directly, outside the node's lifecycle, so the publish is not dropped.
  publisher->on_activate();
  publisher->publish(PointCloud2());
  EXPECT_EQ(capture.count(), 1u);
  EXPECT_EQ(other_type.count(), 0u);
}

// The node namespace, the input name, and the absolute name it must resolve to.
struct NameCase {
  const char* name;
  const char* node_namespace;
  const char* input;
  const char* resolved;  // null: invalid
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }

class NameResolution : public RosTest, public ::testing::WithParamInterface<NameCase> {};

// An invalid name must raise the topic error when the second argument is false, and the service
// error when it is true.
TEST_P(NameResolution, ExpandsOrRejects) {
  const auto& c = GetParam();
  auto node = std::make_shared<LifecycleNode>("probe", c.node_namespace);
  const auto base = node->get_node_base_interface();
  if (c.resolved == nullptr) {
    EXPECT_THROW(base->resolve_topic_or_service_name(c.input, false), rclcpp::exceptions::InvalidTopicNameError);
    EXPECT_THROW(base->resolve_topic_or_service_name(c.input, true), rclcpp::exceptions::InvalidServiceNameError);
  } else {
    EXPECT_EQ(base->resolve_topic_or_service_name(c.input, false), c.resolved);
  }
}

// "~" stands for the node's own path, and relative names get the namespace prepended, with an
// unrooted "ns" acting as "/ns". Absolute names pass unchanged. Empty names, "~" without "/",
// empty tokens, trailing slashes, tokens starting with a digit and "-" are all rejected.
INSTANTIATE_TEST_SUITE_P(Names, NameResolution,
                         ::testing::Values(NameCase{"Private", "", "~/points", "/probe/points"},
                                           NameCase{"PrivateInNamespace", "/ns/sub", "~/points", "/ns/sub/probe/points"},
                                           NameCase{"Relative", "", "points", "/points"},
                                           NameCase{"RelativeInNamespace", "ns", "points", "/ns/points"},
                                           NameCase{"Absolute", "/ns", "/points", "/points"},
                                           NameCase{"Empty", "", "", nullptr},
                                           NameCase{"TildeWithoutSlash", "", "~points", nullptr},
                                           NameCase{"DoubleSlash", "", "a//b", nullptr},
                                           NameCase{"TrailingSlash", "", "a/", nullptr},
                                           NameCase{"TokenStartsWithDigit", "", "a/1b", nullptr},
                                           NameCase{"BadCharacter", "", "a-b", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member-function handler bound with std::bind; calls counts its invocations.
class Handler {
 public:
  void handle(const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response> response) {
    ++calls;
    response->success = true;
    response->message = "Sensor started";
  }
  int calls = 0;
};

// A service is reached by its resolved name, or by a private name resolved against a given node.
// An unknown name, a wrong service type for an existing name, and a service whose handle has been
// reset all throw runtime_error.
TEST_F(RosTest, ServicesAreCallableInProcess) {
  auto node = std::make_shared<LifecycleNode>("probe");
  Handler handler;
  auto start = node->create_service<Trigger>(
      "~/start_sensor", std::bind(&Handler::handle, &handler, std::placeholders::_1, std::placeholders::_2),
      rmw_qos_profile_services_default);
  // The three-argument callback form also receives the request header; success reports that the
  // header was not null.
  auto with_header = node->create_service<Trigger>(
      "~/stop_sensor", [](const std::shared_ptr<rmw_request_id_t> header, const std::shared_ptr<Trigger::Request>,
                          std::shared_ptr<Trigger::Response> response) {
        response->success = header != nullptr;
        response->message = "Sensor stopped";
      });

  EXPECT_STREQ(start->get_service_name(), "/probe/start_sensor");
  const auto started = callService<Trigger>("/probe/start_sensor");
  EXPECT_TRUE(started->success);
  EXPECT_EQ(started->message, "Sensor started");
  EXPECT_EQ(handler.calls, 1);
  const auto stopped = callService<Trigger>(node->get_node_base_interface(), "~/stop_sensor");
  EXPECT_TRUE(stopped->success);
  EXPECT_EQ(stopped->message, "Sensor stopped");

  EXPECT_THROW(callService<Trigger>("/probe/reboot_sensor"), std::runtime_error);
  EXPECT_THROW(callService<lifecycle_msgs::srv::GetState>("/probe/start_sensor"), std::runtime_error);
  start.reset();
  EXPECT_THROW(callService<Trigger>("/probe/start_sensor"), std::runtime_error);
}

// While the parameter callback blocks on the executor thread, a service call from another thread
// must not complete within 50 ms. Once the callback is released, the call completes. overlapped
// records whether the service callback ever ran while the parameter callback was running.
TEST_F(RosTest, ServiceCallWaitsForTheNodesRunningCallback) {
  auto node = std::make_shared<LifecycleNode>("probe");
  node->declare_parameter("frame_id", "a");
  std::atomic<bool> in_callback{false};
  std::atomic<bool> overlapped{false};
  auto service = node->create_service<Trigger>(
      "~/probe", [&](const std::shared_ptr<Trigger::Request>, std::shared_ptr<Trigger::Response>) {
        overlapped = overlapped || in_callback;
      });
  rclcpp::ParameterEventHandler handler(node);
  std::promise<void> entered;
  std::promise<void> release;
  auto handle = handler.add_parameter_callback("frame_id", [&](const rclcpp::Parameter&) {
    in_callback = true;
    entered.set_value();
    // The wait is bounded, so a broken test cannot block the executor thread for ever.
    release.get_future().wait_for(std::chrono::seconds(5));
    in_callback = false;
  });
  pelno::test::SpinningExecutor executor(node->get_node_base_interface());

  node->set_parameter(rclcpp::Parameter("frame_id", "b"));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Runs on its own thread so that the test thread stays free to release the blocked callback.
  auto call = std::async(std::launch::async, [] { return callService<Trigger>("/probe/probe"); });
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  call.get();
  EXPECT_FALSE(overlapped);
}

}  // namespace
