/*
 * Runs callbacks of nodes registered with an executor. add_node and remove_node maintain a list of
 * weak node pointers and each node's flag recording that it already belongs to an executor.
 * execute_any_ready runs one ready item, starting from a rotating node, and the spin variants loop
 * over it. Between rounds, they wait on the shared waker for at most 100 ms, while the context
 * stays ok and spinning is set. cancel clears spinning and notifies the waker to stop any loop.
 */
#include <algorithm>
#include <stdexcept>

#include "rclcpp/contexts/default_context.hpp"
#include "rclcpp/executor.hpp"
#include "rclcpp/executors.hpp"
#include "rclcpp/utilities.hpp"
#include "ros2_standin/detail/node_core.hpp"
#include "ros2_standin/waker.hpp"

namespace rclcpp {

namespace {

using ros2_standin::detail::NodeCore;
using ros2_standin::detail::Waker;

// Upper bound of one wait, so every loop also sees a flag it was not woken for.
constexpr std::chrono::milliseconds kWaitSlice(100);

// Only nodes of the NodeCore type can be executed; any other node base is rejected with
// invalid_argument.
std::shared_ptr<NodeCore> core_of(const node_interfaces::NodeBaseInterface::SharedPtr& node) {
  auto core = std::dynamic_pointer_cast<NodeCore>(node);
  if (!core) throw std::invalid_argument("the executor needs a node of this platform");
  return core;
}

// Lets only one spin call run per executor at a time. exchange both tests and sets the flag, and
// the destructor clears it even when the spin throws.
class SpinningGuard {
 public:
  SpinningGuard(std::atomic_bool& spinning, const char* what) : spinning_(spinning) {
    if (spinning_.exchange(true)) throw std::runtime_error(std::string(what) + " called while already spinning");
  }
  ~SpinningGuard() { spinning_ = false; }
  SpinningGuard(const SpinningGuard&) = delete;
  SpinningGuard& operator=(const SpinningGuard&) = delete;

 private:
  std::atomic_bool& spinning_;
};

}  // namespace

ExecutorOptions::ExecutorOptions() : context(contexts::get_global_default_context()), max_conditions(0) {}

Executor::Executor(const rclcpp::ExecutorOptions& options)
    : context_(options.context ? options.context : contexts::get_global_default_context()) {}

// Releases the association flag of every node that is still alive, so nodes can be added to
// another executor after this one is destroyed.
Executor::~Executor() {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  for (const auto& weak : nodes_) {
    if (const auto node = weak.lock()) node->get_associated_with_executor_atomic() = false;
  }
}

void Executor::add_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify) {
  const auto core = core_of(node_ptr);
  // The node's own flag is claimed first, so a node already held by any executor throws before it
  // is listed here.
  if (core->get_associated_with_executor_atomic().exchange(true)) {
    throw std::runtime_error(std::string("Node '") + core->get_fully_qualified_name() +
                             "' has already been added to an executor.");
  }
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.push_back(core);
  }
  if (notify) Waker::instance().notify();
}

void Executor::remove_node(node_interfaces::NodeBaseInterface::SharedPtr node_ptr, bool notify) {
  const auto core = core_of(node_ptr);
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    // Nodes are matched by locking each weak pointer, so an expired entry never matches and is
    // left for execute_any_ready to prune.
    const auto it = std::find_if(nodes_.begin(), nodes_.end(),
                                 [&](const std::weak_ptr<NodeCore>& weak) { return weak.lock() == core; });
    if (it == nodes_.end()) {
      throw std::runtime_error(std::string("Node '") + core->get_fully_qualified_name() +
                               "' needs to be associated with this executor.");
    }
    nodes_.erase(it);
  }
  core->get_associated_with_executor_atomic() = false;
  if (notify) Waker::instance().notify();
}

// Expired nodes are pruned and the live ones copied as strong pointers. The lock is released
// before running anything, so a callback may add or remove nodes.
bool Executor::execute_any_ready() {
  std::vector<std::shared_ptr<NodeCore>> nodes;
  size_t start = 0;
  {
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [](const auto& weak) { return weak.expired(); }),
                 nodes_.end());
    for (const auto& weak : nodes_) {
      if (auto node = weak.lock()) nodes.push_back(std::move(node));
    }
    // The modulo keeps the start valid after nodes have been removed since the last round.
    start = nodes.empty() ? 0 : next_node_ % nodes.size();
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const size_t index = (start + i) % nodes.size();
    if (nodes[index]->execute_one()) {
      std::lock_guard<std::mutex> lock(nodes_mutex_);
      // Round robin: with 3 nodes, if index 1 did work, the next call starts at node 2, so one
      // busy node cannot starve the others.
      next_node_ = index + 1;
      return true;
    }
  }
  return false;
}

uint64_t Executor::work_generation() const { return Waker::instance().generation(); }

void Executor::wait_for_work(uint64_t seen, std::chrono::nanoseconds timeout) const {
  // A longer timeout is cut to 100 ms, so callers loop and recheck ok and spinning.
  Waker::instance().wait(seen, std::min<std::chrono::nanoseconds>(timeout, kWaitSlice));
}

// Runs ready work until none is left, the context stops or the time runs out. A zero or negative
// max_duration means no time limit.
void Executor::spin_some(std::chrono::nanoseconds max_duration) {
  SpinningGuard guard(spinning, "spin_some()");
  const auto start = std::chrono::steady_clock::now();
  while (rclcpp::ok(context_) && spinning) {
    if (max_duration > std::chrono::nanoseconds(0) && std::chrono::steady_clock::now() - start >= max_duration) return;
    if (!execute_any_ready()) return;
  }
}

void Executor::spin_once(std::chrono::nanoseconds timeout) {
  SpinningGuard guard(spinning, "spin_once()");
  const auto start = std::chrono::steady_clock::now();
  while (rclcpp::ok(context_) && spinning) {
    // The generation is read before looking for work, so wait_for_work can tell that work arrived
    // between the check and the wait.
    const uint64_t seen = work_generation();
    if (execute_any_ready()) return;
    auto remaining = std::chrono::nanoseconds(kWaitSlice);
    // A negative timeout waits indefinitely in slices. Otherwise, for example, a 250 ms timeout
    // with 120 ms spent leaves 130 ms, which the wait then cuts to 100 ms.
    if (timeout >= std::chrono::nanoseconds(0)) {
      remaining = timeout - (std::chrono::steady_clock::now() - start);
      if (remaining <= std::chrono::nanoseconds(0)) return;
    }
    wait_for_work(seen, remaining);
  }
}

// Only clears the flag and wakes waiters; a callback already running is not interrupted.
void Executor::cancel() {
  spinning = false;
  Waker::instance().notify();
}

namespace executors {

SingleThreadedExecutor::SingleThreadedExecutor(const rclcpp::ExecutorOptions& options) : Executor(options) {}

// Loops until the context is shut down or cancel is called, sleeping in slices only when a round
// found no work.
void SingleThreadedExecutor::spin() {
  SpinningGuard guard(spinning, "spin()");
  while (rclcpp::ok(context_) && spinning) {
    const uint64_t seen = work_generation();
    if (!execute_any_ready()) wait_for_work(seen, kWaitSlice);
  }
}

}  // namespace executors

// If spin throws, remove_node is skipped, but the executor's destructor still releases the node's
// association flag.
void spin(node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor executor;
  executor.add_node(node_ptr);
  executor.spin();
  executor.remove_node(node_ptr);
}

void spin_some(node_interfaces::NodeBaseInterface::SharedPtr node_ptr) {
  executors::SingleThreadedExecutor executor;
  executor.add_node(node_ptr);
  executor.spin_some();
  executor.remove_node(node_ptr);
}

}  // namespace rclcpp
