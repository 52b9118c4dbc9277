/*
 * Holds a publisher's resolved topic, QoS and message type, and passes messages and subscriber
 * counts through to the topic graph by both topic and type.
 */
#include "rclcpp/publisher.hpp"

#include <stdexcept>

#include "ros2_standin/detail/graph.hpp"

namespace rclcpp {

namespace {

// Runs once at construction; a null node throws invalid_argument before topic_ is set.
std::string resolve(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic) {
  if (node_base == nullptr) throw std::invalid_argument("a publisher needs its node");
  return node_base->resolve_topic_or_service_name(topic, false);
}

}  // namespace

PublisherBase::PublisherBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                             const rclcpp::QoS& qos, std::type_index type)
    : topic_(resolve(node_base, topic)), qos_(qos), type_(type) {}

size_t PublisherBase::get_subscription_count() const {
  return ros2_standin::detail::topic_sink_count(topic_, type_);
}

void PublisherBase::deliver(const void* message) const {
  ros2_standin::detail::deliver_to_topic(topic_, type_, message);
}

}  // namespace rclcpp
