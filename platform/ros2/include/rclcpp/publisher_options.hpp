/*
 * Carries the callback group and allocator a publisher may be created with, both null by default;
 * PublisherOptions fixes the allocator type to std::allocator<void>.
 */
#pragma once

#include <memory>

#include "rclcpp/callback_group.hpp"

namespace rclcpp {

struct PublisherOptionsBase {
  rclcpp::CallbackGroup::SharedPtr callback_group = nullptr;
};

template <typename Allocator>
struct PublisherOptionsWithAllocator : public PublisherOptionsBase {
  std::shared_ptr<Allocator> allocator = nullptr;

  PublisherOptionsWithAllocator() {}
};

using PublisherOptions = PublisherOptionsWithAllocator<std::allocator<void>>;

}  // namespace rclcpp
