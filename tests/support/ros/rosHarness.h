#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno::test {

// The namespace this test process puts its nodes in. Each test has a ROS domain of
// its own, but the ids wrap around: should two running tests ever share one, their
// nodes still must not answer each other's clients.
std::string TestNamespace();

// rclcpp::init on construction, rclcpp::shutdown on destruction.
class RosContext {
 public:
  RosContext();
  ~RosContext();
  RosContext(RosContext const&) = delete;
  RosContext& operator=(RosContext const&) = delete;
};

// A single-threaded executor spinning on a thread of its own between Start and Stop.
class SpinThread {
 public:
  ~SpinThread() { Stop(); }
  void Add(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr const& node);
  void Remove(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr const& node);
  void Start();
  // Returns once no callback runs any more.
  void Stop();

 private:
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every message of one topic, received through a real subscription.
template <typename Message>
class TopicCapture {
 public:
  TopicCapture(rclcpp::Node& node, std::string const& topic, rclcpp::QoS const& qos = rclcpp::QoS(4096)) {
    subscription_ = node.create_subscription<Message>(
        topic, qos, [this](std::shared_ptr<Message const> message, rclcpp::MessageInfo const& info) {
          std::lock_guard<std::mutex> lock(mutex_);
          messages_.push_back(*message);
          sourceTimestamps_.push_back(info.get_rmw_message_info().source_timestamp);
          changed_.notify_all();
        });
  }
  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }
  // When each message was published (ns), stamped by the publishing side: within one
  // process one clock, so they order messages of different topics as published.
  std::vector<rmw_time_point_value_t> sourceTimestamps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sourceTimestamps_;
  }
  std::optional<Message> last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    return messages_.back();
  }
  bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
  }
  // Publishers this subscription is matched with.
  size_t publishers() const { return subscription_->get_publisher_count(); }

 private:
  typename rclcpp::Subscription<Message>::SharedPtr subscription_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  std::vector<rmw_time_point_value_t> sourceTimestamps_;
};

// Drives a node from outside, the way other processes do: lifecycle, Trigger and
// parameter services through real clients, all on a client node of its own that
// spins beside the node under test.
//
// Its service clients live as long as it does, one per service: Humble's Cyclone
// DDS middleware keeps the entities of a wait set cached while an executor waits on
// it, and a client destroyed meanwhile crashes the executor's next wait. So let a
// NodeClient go only while its client node does not spin (NodeFixture does).
class NodeClient {
 public:
  // fullName: the node's fully qualified name, "/ns/pelno_lidar_node".
  NodeClient(rclcpp::Node::SharedPtr client, std::string fullName);

  // Triggers a lifecycle transition (lifecycle_msgs::msg::Transition ids) and
  // returns the state the node is in afterwards.
  uint8_t Transition(uint8_t transition);
  uint8_t State();
  // A node of another process offers its services to this one before it has found
  // this one's reader of their answers, and an answer sent then is lost: asks its
  // state until it answers.
  bool WaitUntilAnswering(std::chrono::seconds timeout);
  // "~/start_sensor" names a service of the node. Throws std::runtime_error when
  // the service does not appear within a few seconds or does not answer.
  std::shared_ptr<std_srvs::srv::Trigger::Response> Call(std::string const& service);
  bool HasService(std::string const& service) const;
  // Sets the parameter through the node's parameter service; returns once the node
  // has answered and, usually, has handled the parameter event it published. The
  // executor takes one message per subscription and wait, so other parameter events
  // queued ahead of this one (another node on the same topic) can delay it past the
  // return: a test that needs the change handled waits for its effect.
  rcl_interfaces::msg::SetParametersResult Set(rclcpp::Parameter const& parameter);
  // What `ros2 param describe` shows of one parameter.
  rcl_interfaces::msg::ParameterDescriptor Describe(std::string const& name);
  std::string Resolve(std::string const& name) const;

 private:
  // The default timeout leaves room for an activation that waits 5 s for a device.
  template <typename Service>
  typename Service::Response::SharedPtr CallAndWait(std::string const& name,
                                                    typename Service::Request::SharedPtr request,
                                                    std::chrono::seconds timeout = std::chrono::seconds(30));

  rclcpp::Node::SharedPtr client_;
  std::string fullName_;
  std::map<std::string, rclcpp::ClientBase::SharedPtr> clients_;
};

}  // namespace pelno::test
