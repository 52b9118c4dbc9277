#pragma once

#include <memory>

#include "rosidl_runtime_cpp/message_initialization.hpp"

// What every generated message type carries: an explicit constructor (so, as with
// generated code, a message is not an aggregate), the smart pointer aliases and
// inequality. Each message writes its own operator==.
#define ROS2_STANDIN_MESSAGE(Type)                                                               \
  explicit Type(rosidl_runtime_cpp::MessageInitialization = rosidl_runtime_cpp::MessageInitialization::ALL) {} \
  using SharedPtr = std::shared_ptr<Type>;                                                       \
  using ConstSharedPtr = std::shared_ptr<Type const>;                                            \
  using UniquePtr = std::unique_ptr<Type>;                                                       \
  using ConstUniquePtr = std::unique_ptr<Type const>;                                            \
  using WeakPtr = std::weak_ptr<Type>;                                                           \
  using ConstWeakPtr = std::weak_ptr<Type const>;                                                \
  bool operator!=(const Type& other) const { return !(*this == other); }
