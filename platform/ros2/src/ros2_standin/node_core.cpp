/*
 * Builds a node's names from its namespace and name, resolves relative and "~" topic or service
 * names against them, and runs the node's queued callbacks. post appends work and wakes the shared
 * waker. An executor calls execute_one to run one callback at a time under the node's callback
 * lock, and wait_until_idle blocks until the queue is drained and nothing is running.
 */
#include "ros2_standin/detail/node_core.hpp"

#include <cctype>
#include <stdexcept>

#include "rclcpp/exceptions.hpp"
#include "ros2_standin/waker.hpp"

namespace ros2_standin::detail {

namespace {

// Examples: "" gives "/", "ns" gives "/ns", "/ns/" gives "/ns"; a lone "/" is kept.
std::string normalize_namespace(const std::string& namespace_) {
  std::string normalized = namespace_.empty() || namespace_[0] != '/' ? "/" + namespace_ : namespace_;
  while (normalized.size() > 1 && normalized.back() == '/') normalized.pop_back();
  return normalized;
}

std::string join(const std::string& namespace_, const std::string& name) {
  return namespace_ == "/" ? "/" + name : namespace_ + "/" + name;
}

// "/ns/sub" + "name" -> "ns.sub.name"
std::string logger_name_of(const std::string& namespace_, const std::string& name) {
  std::string logger;
  for (const char c : namespace_.substr(1)) logger += c == '/' ? '.' : c;
  return logger.empty() ? name : logger + "." + name;
}

[[noreturn]] void name_error(const std::string& name, bool is_service, const char* message, size_t index) {
  if (is_service) throw rclcpp::exceptions::InvalidServiceNameError(name.c_str(), message, index);
  throw rclcpp::exceptions::InvalidTopicNameError(name.c_str(), message, index);
}

void validate_name(const std::string& name, bool is_service) {
  // Positions in errors refer to the expanded name, since resolve validates after expansion; for
  // "/ns/2x" the digit error points at index 4.
  if (name.size() > 1 && name.back() == '/') name_error(name, is_service, "must not end with '/'", name.size() - 1);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '/') {
      if (i + 1 < name.size() && name[i + 1] == '/') name_error(name, is_service, "must not contain '//'", i + 1);
      if (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        name_error(name, is_service, "a token must not start with a number", i + 1);
      }
    } else if (!std::isalnum(c) && c != '_') {
      name_error(name, is_service, "must contain only alphanumerics, '_' and '/'", i);
    }
  }
}

}  // namespace

// The later initializers read this->namespace_, the already normalized member, and not the
// parameter of the same name.
NodeCore::NodeCore(const std::string& name, const std::string& namespace_, rclcpp::Context::SharedPtr context)
    : name_(name),
      namespace_(normalize_namespace(namespace_)),
      fully_qualified_name_(join(this->namespace_, name)),
      logger_name_(logger_name_of(this->namespace_, name)),
      context_(std::move(context)) {
  if (name_.empty()) throw std::invalid_argument("node name must not be empty");
}

std::string NodeCore::resolve_topic_or_service_name(const std::string& name, bool is_service,
                                                    bool only_expand) const {
  if (name.empty()) name_error(name, is_service, "must not be empty", 0);
  std::string expanded;
  // With namespace "/ns" and node "node", "~/x" becomes "/ns/node/x", "/x" stays as it is, and "x"
  // becomes "/ns/x"; "~" alone gives the node's own fully qualified name.
  if (name[0] == '~') {
    if (name.size() > 1 && name[1] != '/') name_error(name, is_service, "'~' must be followed by '/'", 1);
    expanded = fully_qualified_name_ + name.substr(1);
  } else if (name[0] == '/') {
    expanded = name;
  } else {
    expanded = join(namespace_, name);
  }
  if (!only_expand) validate_name(expanded, is_service);
  return expanded;
}

void NodeCore::post(std::function<void()> callback) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(callback));
  }
  Waker::instance().notify();
}

bool NodeCore::execute_one() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.empty()) return false;
    callback = std::move(queue_.front());
    queue_.pop_front();
    // running_ rises in the same critical section that pops, so wait_until_idle never sees an
    // empty queue while this callback is still pending.
    ++running_;
  }
  // Declared before the callback lock, so it is destroyed after that lock is released. It also
  // runs when the callback throws, which keeps running_ balanced and still wakes the waiters.
  struct Finished {
    NodeCore& node;
    ~Finished() {
      {
        std::lock_guard<std::mutex> lock(node.queue_mutex_);
        --node.running_;
      }
      node.idle_.notify_all();
    }
  } finished{*this};
  std::lock_guard<std::recursive_mutex> lock(callback_mutex_);
  callback();
  return true;
}

bool NodeCore::wait_until_idle(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  return idle_.wait_for(lock, timeout, [&] { return queue_.empty() && running_ == 0; });
}

}  // namespace ros2_standin::detail
