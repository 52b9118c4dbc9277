#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

namespace rclcpp {
class ServiceBase;
}

// The in-process registry that stands in for the ROS graph: what is published on a
// topic reaches every sink registered for the topic and the message type, on the
// publishing thread; services are found by their fully qualified name.
namespace ros2_standin::detail {

using MessageSink = std::function<void(const void* message)>;

// The sink stays registered while the returned handle lives.
std::shared_ptr<void> add_topic_sink(const std::string& topic, std::type_index type, MessageSink sink);
void deliver_to_topic(const std::string& topic, std::type_index type, const void* message);
std::size_t topic_sink_count(const std::string& topic, std::type_index type);

void register_service(const std::string& name, std::type_index type,
                      const std::shared_ptr<rclcpp::ServiceBase>& service);
// Throws std::runtime_error when no live service of that type has the name.
std::shared_ptr<rclcpp::ServiceBase> find_service(const std::string& name, std::type_index type);

}  // namespace ros2_standin::detail
