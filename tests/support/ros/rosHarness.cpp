#include "support/ros/rosHarness.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rcl_interfaces/srv/describe_parameters.hpp"
#include "rcl_interfaces/srv/get_parameters.hpp"
#include "rcl_interfaces/srv/set_parameters.hpp"

namespace pelno::test {
namespace {

using namespace std::chrono_literals;

constexpr auto SERVICE_APPEARS = 10s;

// One answer handed from the executor thread to the waiting test thread. rclcpp's
// own futures are set inside librclcpp, which ThreadSanitizer does not see; the
// answer is copied out in the callback instead and handed over under this lock.
template <typename T>
class Answer {
 public:
  void Set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
    arrived_.notify_all();
  }
  std::optional<T> Wait(std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<T> value_;
};

}  // namespace

// Clients live as long as this object, which goes only once the executor has
// stopped: a client made or destroyed while the executor waits can crash it inside
// the middleware, and one released on the executor thread from librclcpp (whose
// reference counts ThreadSanitizer cannot see) reads as a race.
template <typename Service>
typename Service::Response::SharedPtr NodeClient::CallAndWait(std::string const& name,
                                                              typename Service::Request::SharedPtr request,
                                                              std::chrono::seconds timeout) {
  using Response = typename Service::Response::SharedPtr;
  auto& kept = clients_[name];
  if (!kept) kept = client_->create_client<Service>(name);
  auto client = std::static_pointer_cast<rclcpp::Client<Service>>(kept);
  if (!client->wait_for_service(SERVICE_APPEARS)) throw std::runtime_error("service not available: " + name);
  auto answer = std::make_shared<Answer<Response>>();
  client->async_send_request(request, [answer](typename rclcpp::Client<Service>::SharedFuture future) {
    answer->Set(std::make_shared<typename Service::Response>(*future.get()));
  });
  auto response = answer->Wait(timeout);
  if (!response) throw std::runtime_error("no answer from " + name);
  return *response;
}

std::string TestNamespace() { return "/pelno_test_" + std::to_string(getpid()); }

// No signal handlers: a test needs none, and their thread's own log calls would race
// with a test setting logger levels (rcutils' level map has no lock).
RosContext::RosContext() { rclcpp::init(0, nullptr, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None); }
RosContext::~RosContext() { rclcpp::shutdown(); }

void SpinThread::Add(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr const& node) {
  executor_.add_node(node);
}
void SpinThread::Remove(rclcpp::node_interfaces::NodeBaseInterface::SharedPtr const& node) {
  executor_.remove_node(node);
}
void SpinThread::Start() {
  if (thread_.joinable()) return;
  stop_ = false;
  // Not spin(): a cancel that comes before spin() starts would be lost.
  thread_ = std::thread([this] {
    while (!stop_) executor_.spin_once(std::chrono::milliseconds(100));
  });
}
void SpinThread::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  executor_.cancel();
  thread_.join();
}

NodeClient::NodeClient(rclcpp::Node::SharedPtr client, std::string fullName)
    : client_(std::move(client)), fullName_(std::move(fullName)) {}

std::string NodeClient::Resolve(std::string const& name) const {
  if (name.rfind("~/", 0) == 0) return fullName_ + name.substr(1);
  return name;
}

uint8_t NodeClient::Transition(uint8_t transition) {
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = transition;
  CallAndWait<lifecycle_msgs::srv::ChangeState>(fullName_ + "/change_state", request);
  return State();
}

bool NodeClient::WaitUntilAnswering(std::chrono::seconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      CallAndWait<lifecycle_msgs::srv::GetState>(
          fullName_ + "/get_state", std::make_shared<lifecycle_msgs::srv::GetState::Request>(), 2s);
      return true;
    } catch (std::runtime_error const&) {
      // Asked before the answer could find its way back: ask again.
    }
  }
  return false;
}

uint8_t NodeClient::State() {
  auto request = std::make_shared<lifecycle_msgs::srv::GetState::Request>();
  return CallAndWait<lifecycle_msgs::srv::GetState>(fullName_ + "/get_state", request)->current_state.id;
}

std::shared_ptr<std_srvs::srv::Trigger::Response> NodeClient::Call(std::string const& service) {
  return CallAndWait<std_srvs::srv::Trigger>(Resolve(service), std::make_shared<std_srvs::srv::Trigger::Request>());
}

bool NodeClient::HasService(std::string const& service) const {
  // Nodes of this process share its participant: their services are in the graph
  // as soon as they exist.
  auto const services = client_->get_service_names_and_types();
  return services.find(Resolve(service)) != services.end();
}

rcl_interfaces::msg::SetParametersResult NodeClient::Set(rclcpp::Parameter const& parameter) {
  // Plain clients of the parameter services rather than AsyncParametersClient, whose
  // promises live inside librclcpp where ThreadSanitizer cannot follow them.
  auto set = std::make_shared<rcl_interfaces::srv::SetParameters::Request>();
  set->parameters.push_back(parameter.to_parameter_msg());
  auto const results = CallAndWait<rcl_interfaces::srv::SetParameters>(fullName_ + "/set_parameters", set)->results;
  if (results.size() != 1) throw std::runtime_error("set_parameters answered with no result");
  // The node publishes its parameter event before it answers, so the event waits in
  // its subscription by now; the executor serves subscriptions before services, so
  // once a second request is answered the event has been handled, unless more than
  // a message or two of other nodes' events waited ahead of it.
  auto get = std::make_shared<rcl_interfaces::srv::GetParameters::Request>();
  get->names.push_back(parameter.get_name());
  CallAndWait<rcl_interfaces::srv::GetParameters>(fullName_ + "/get_parameters", get);
  return results.front();
}

rcl_interfaces::msg::ParameterDescriptor NodeClient::Describe(std::string const& name) {
  auto request = std::make_shared<rcl_interfaces::srv::DescribeParameters::Request>();
  request->names.push_back(name);
  auto const descriptors =
      CallAndWait<rcl_interfaces::srv::DescribeParameters>(fullName_ + "/describe_parameters", request)->descriptors;
  if (descriptors.size() != 1) throw std::runtime_error("describe_parameters answered with no descriptor");
  return descriptors.front();
}

}  // namespace pelno::test
