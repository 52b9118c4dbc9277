/*
 * Wraps rclcpp::Publisher so that publishing is gated by the activation flag of
 * SimpleManagedEntity. Both publish overloads check is_activated and drop the message while
 * inactive. should_log_ limits the warning: it starts true, so the first drop warns even before
 * any activation; that drop clears it, and on_activate sets it again.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "rclcpp/logging.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp_lifecycle/managed_entity.hpp"

namespace rclcpp_lifecycle {

// A publisher that drops what it is given while not activated, warning once per
// activation cycle through the logger "LifecyclePublisher".
template <typename MessageT, typename Alloc = std::allocator<void>>
class LifecyclePublisher : public SimpleManagedEntity, public rclcpp::Publisher<MessageT, Alloc> {
 public:
  RCLCPP_SMART_PTR_DEFINITIONS(LifecyclePublisher)

  LifecyclePublisher(rclcpp::node_interfaces::NodeBaseInterface* node_base, const std::string& topic,
                     const rclcpp::QoS& qos, const rclcpp::PublisherOptionsWithAllocator<Alloc>& options)
      : SimpleManagedEntity(),
        rclcpp::Publisher<MessageT, Alloc>(node_base, topic, qos, options),
        logger_(rclcpp::get_logger("LifecyclePublisher")) {}

  ~LifecyclePublisher() override = default;

  void publish(std::unique_ptr<MessageT> msg) override {
    if (!this->is_activated()) {
      log_publisher_not_enabled();
      return;
    }
    rclcpp::Publisher<MessageT, Alloc>::publish(std::move(msg));
  }

  void publish(const MessageT& msg) override {
    if (!this->is_activated()) {
      log_publisher_not_enabled();
      return;
    }
    rclcpp::Publisher<MessageT, Alloc>::publish(msg);
  }

  void on_activate() override {
    SimpleManagedEntity::on_activate();
    // Set after the base marks the entity active, so the next inactive period warns once again.
    should_log_ = true;
  }

  void on_deactivate() override { SimpleManagedEntity::on_deactivate(); }

 private:
  void log_publisher_not_enabled() {
    // exchange(false) reads and clears the flag in one step, so among concurrent drops only one
    // caller sees true and logs.
    if (!should_log_.exchange(false)) return;
    RCLCPP_WARN(logger_, "Trying to publish message on the topic '%s', but the publisher is not activated",
                this->get_topic_name());
  }

  std::atomic<bool> should_log_{true};
  rclcpp::Logger logger_;
};

}  // namespace rclcpp_lifecycle
