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

// The namespace this test process puts its nodes in. Tests of one program run in
// parallel in one ROS domain; their nodes must not answer each other's clients.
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
    subscription_ = node.create_subscription<Message>(topic, qos, [this](std::shared_ptr<Message const> message) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(*message);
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
};

// Drives a node from outside, the way other processes do: lifecycle, Trigger and
// parameter services through real clients, all on a client node of its own that
// spins beside the node under test.
// Its service clients live as long as it does, and it must be destroyed while the
// client node does not spin: rmw_cyclonedds may crash in rmw_wait when a service
// client goes while a wait set it was attached to is in use.
class NodeClient {
 public:
  // fullName: the node's fully qualified name, "/ns/pelno_lidar_node".
  NodeClient(rclcpp::Node::SharedPtr client, std::string fullName);

  // Triggers a lifecycle transition (lifecycle_msgs::msg::Transition ids) and
  // returns the state the node is in afterwards.
  uint8_t Transition(uint8_t transition);
  uint8_t State();
  // "~/start_sensor" names a service of the node. Throws std::runtime_error when
  // the service does not appear within a few seconds or does not answer.
  std::shared_ptr<std_srvs::srv::Trigger::Response> Call(std::string const& service);
  bool HasService(std::string const& service) const;
  // Sets the parameter through the node's parameter service; returns once the node
  // has answered and has handled the parameter event it published.
  rcl_interfaces::msg::SetParametersResult Set(rclcpp::Parameter const& parameter);
  std::string Resolve(std::string const& name) const;

 private:
  template <typename Service>
  typename Service::Response::SharedPtr CallAndWait(std::string const& name,
                                                    typename Service::Request::SharedPtr request);

  rclcpp::Node::SharedPtr client_;
  std::string fullName_;
  std::shared_ptr<rclcpp::AsyncParametersClient> parameters_;
  std::map<std::string, rclcpp::ClientBase::SharedPtr> clients_;  // by service name
};

}  // namespace pelno::test
