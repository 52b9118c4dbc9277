#include "support/ros/rosHarness.h"

#include <unistd.h>

#include <stdexcept>

#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"

namespace pelno::test {
namespace {

using namespace std::chrono_literals;

constexpr auto SERVICE_APPEARS = 10s;
// Activation waits for the device (up to 5 s) and a rebuild may wait out a stop.
constexpr auto ANSWER = 30s;

}  // namespace

std::string TestNamespace() { return "/pelno_test_" + std::to_string(getpid()); }

RosContext::RosContext() { rclcpp::init(0, nullptr); }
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

template <typename Service>
typename Service::Response::SharedPtr NodeClient::CallAndWait(std::string const& name,
                                                              typename Service::Request::SharedPtr request) {
  auto& slot = clients_[name];
  if (!slot) slot = client_->create_client<Service>(name);
  auto client = std::static_pointer_cast<rclcpp::Client<Service>>(slot);
  if (!client->wait_for_service(SERVICE_APPEARS)) throw std::runtime_error("service not available: " + name);
  auto future = client->async_send_request(request);
  if (future.wait_for(ANSWER) != std::future_status::ready) {
    client->remove_pending_request(future);
    throw std::runtime_error("no answer from " + name);
  }
  return future.get();
}

NodeClient::NodeClient(rclcpp::Node::SharedPtr client, std::string fullName)
    : client_(std::move(client)), fullName_(std::move(fullName)) {
  parameters_ = std::make_shared<rclcpp::AsyncParametersClient>(client_, fullName_);
}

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
  if (!parameters_->wait_for_service(SERVICE_APPEARS)) throw std::runtime_error("no parameter service: " + fullName_);
  auto set = parameters_->set_parameters({parameter});
  if (set.wait_for(ANSWER) != std::future_status::ready) throw std::runtime_error("no answer to set_parameters");
  auto const results = set.get();
  if (results.size() != 1) throw std::runtime_error("set_parameters answered with no result");
  // The node publishes its parameter event before it answers, so the event waits in
  // its subscription by now; the executor serves subscriptions before services, so
  // once a second request is answered the event has been handled.
  auto barrier = parameters_->get_parameters({parameter.get_name()});
  if (barrier.wait_for(ANSWER) != std::future_status::ready) throw std::runtime_error("no answer to get_parameters");
  return results.front();
}

}  // namespace pelno::test
