/*
 * Declares a typed publisher over a non-template base that records the topic, QoS and message type
 * and passes each message to deliver as an untyped pointer. Publisher<MessageT> only adds the
 * typed publish overloads, and its constructor discards the options.
 */
#pragma once

#include <memory>
#include <string>
#include <typeindex>

#include "rclcpp/macros.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/publisher_options.hpp"
#include "rclcpp/qos.hpp"

namespace rclcpp {

class PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS_NOT_COPYABLE(PublisherBase)

  virtual ~PublisherBase() = default;
  PublisherBase(const PublisherBase&) = delete;
  PublisherBase& operator=(const PublisherBase&) = delete;

  // The fully qualified topic name.
  const char* get_topic_name() const { return topic_.c_str(); }
  size_t get_subscription_count() const;
  rclcpp::QoS get_actual_qos() const { return qos_; }

 protected:
  PublisherBase(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                const rclcpp::QoS& qos, std::type_index type);

  void deliver(const void* message) const;

 private:
  const std::string topic_;
  const rclcpp::QoS qos_;
  const std::type_index type_;
};

template <typename MessageT, typename AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(Publisher<MessageT, AllocatorT>)

  Publisher(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic, const rclcpp::QoS& qos,
            const rclcpp::PublisherOptionsWithAllocator<AllocatorT>& options)
      : PublisherBase(node_base, topic, qos, typeid(MessageT)) {
    (void)options;
  }

  virtual void publish(std::unique_ptr<MessageT> msg) {
    // A null pointer is dropped without error; otherwise deliver sees the message while msg still
    // owns it, and the message is freed when publish returns.
    if (msg) deliver(msg.get());
  }

  virtual void publish(const MessageT& msg) { deliver(&msg); }
};

}  // namespace rclcpp
