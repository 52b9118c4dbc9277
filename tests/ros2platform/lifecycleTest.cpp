/*
 * Exercises a lifecycle node's state machine: which primary state each transition ends in given
 * the callback results, how thrown exceptions and errors are handled, refusal of invalid or nested
 * transitions, the change_state and get_state services, and the need for an initialised context.
 * ProbeNode is the shared probe: a test fills its outcomes map to script each callback's answer,
 * then reads calls to see the order and states in which the callbacks ran. Most tests run under
 * the RosTest fixture, but the last one calls init and shutdown itself.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "lifecycle_msgs/srv/get_state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ros2_standin/testing.hpp"
#include "ros2platform/rosTestFixture.h"

namespace {

using CallbackReturn = rclcpp_lifecycle::node_interfaces::LifecycleNodeInterface::CallbackReturn;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using pelno::test::RosTest;

// Scripted answer for one callback; Throw raises an exception instead of returning, which lets
// tests reach the exception path.
enum class Outcome { Success, Failure, Error, Throw };

// Each callback records the state it was called from and answers as told.
class ProbeNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  // The node name "probe" is what the log and service-name checks in these tests match against.
  explicit ProbeNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions()) : LifecycleNode("probe", options) {}

  // Keyed by callback name without the "on_" prefix ("configure", "error", ...). A name missing
  // from the map answers Success, except "error", which answers FAILURE unless it is set to
  // Success.
  std::map<std::string, Outcome> outcomes;
  // One entry per callback invocation, in call order, e.g. "configure from unconfigured in
  // configuring", so a test can compare the whole sequence at once.
  std::vector<std::string> calls;

  CallbackReturn on_configure(const rclcpp_lifecycle::State& s) override { return answer("configure", s); }
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State& s) override { return answer("cleanup", s); }
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State& s) override { return answer("shutdown", s); }
  CallbackReturn on_activate(const rclcpp_lifecycle::State& s) override { return answer("activate", s); }
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& s) override { return answer("deactivate", s); }
  // Bypasses answer(): it records only the previous state's label, and treats every outcome other
  // than Success, including a missing entry, as FAILURE. Throw does not throw here.
  CallbackReturn on_error(const rclcpp_lifecycle::State& s) override {
    calls.push_back("error from " + s.label());
    const auto it = outcomes.find("error");
    return it != outcomes.end() && it->second == Outcome::Success ? CallbackReturn::SUCCESS : CallbackReturn::FAILURE;
  }

 private:
  // Records the previous state's label and the current state's label, which during a callback is
  // the transitional state (e.g. "configuring"). It then maps the scripted outcome to a return
  // value.
  CallbackReturn answer(const std::string& name, const rclcpp_lifecycle::State& previous) {
    calls.push_back(name + " from " + previous.label() + " in " + get_current_state().label());
    const auto it = outcomes.find(name);
    // A missing entry defaults to Success, so a case lists only the callbacks it wants to
    // misbehave.
    switch (it == outcomes.end() ? Outcome::Success : it->second) {
      case Outcome::Success: return CallbackReturn::SUCCESS;
      case Outcome::Failure: return CallbackReturn::FAILURE;
      case Outcome::Error: return CallbackReturn::ERROR;
      case Outcome::Throw: throw std::runtime_error("boom");
    }
    // Reached only if the Outcome value lies outside the four enumerators; it keeps every path
    // returning a value.
    return CallbackReturn::SUCCESS;
  }
};

// One row of the table. name doubles as the gtest case suffix. outcomes is installed only after
// path has run, so the setup transitions use the default answers. expected_return is what
// trigger_transition writes to its out-parameter.
struct TransitionCase {
  const char* name;
  std::vector<uint8_t> path;  // transitions that bring the node to the start state
  uint8_t transition;
  std::map<std::string, Outcome> outcomes;
  uint8_t expected_state;
  CallbackReturn expected_return;
};

// Lets gtest print a failing parameter by its case name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const TransitionCase& c) { return os << c.name; }

// Combines the ROS fixture with value parameters so that each table row runs as its own test.
class Transitions : public RosTest, public ::testing::WithParamInterface<TransitionCase> {};

TEST_P(Transitions, EndInTheStateTheCallbackResultSelects) {
  const auto& c = GetParam();
  auto node = std::make_shared<ProbeNode>();
  // Outcomes are still empty here, so every setup transition answers Success; the results of these
  // calls are not checked.
  for (const auto transition : c.path) node->trigger_transition(transition);
  node->outcomes = c.outcomes;

  // Preset to SUCCESS so that a case expecting FAILURE or ERROR proves the call overwrote it.
  auto result = CallbackReturn::SUCCESS;
  // Both the returned state and the node's current state are checked, so a node that reports one
  // state but holds another fails.
  const auto& state = node->trigger_transition(c.transition, result);
  EXPECT_EQ(state.id(), c.expected_state);
  EXPECT_EQ(node->get_current_state().id(), c.expected_state);
  EXPECT_EQ(result, c.expected_return);
}

// Failure returns to the start state, and ERROR runs on_error; an unhandled error (error defaults
// to FAILURE) ends in finalized. For example, in ErrorHandledGoesBackToUnconfigured, configure
// runs, activate throws and error answers Success, so the node lands in unconfigured while the
// reported result is ERROR. Shutdown is expected to finalize even when on_shutdown fails.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, Transitions,
    ::testing::Values(
        TransitionCase{"ConfigureSucceeds", {}, Transition::TRANSITION_CONFIGURE, {}, State::PRIMARY_STATE_INACTIVE,
                       CallbackReturn::SUCCESS},
        TransitionCase{"ConfigureFails",
                       {},
                       Transition::TRANSITION_CONFIGURE,
                       {{"configure", Outcome::Failure}},
                       State::PRIMARY_STATE_UNCONFIGURED,
                       CallbackReturn::FAILURE},
        TransitionCase{"ConfigureErrorFinalizes",
                       {},
                       Transition::TRANSITION_CONFIGURE,
                       {{"configure", Outcome::Error}},
                       State::PRIMARY_STATE_FINALIZED,
                       CallbackReturn::ERROR},
        TransitionCase{"ErrorHandledGoesBackToUnconfigured",
                       {Transition::TRANSITION_CONFIGURE},
                       Transition::TRANSITION_ACTIVATE,
                       {{"activate", Outcome::Throw}, {"error", Outcome::Success}},
                       State::PRIMARY_STATE_UNCONFIGURED,
                       CallbackReturn::ERROR},
        TransitionCase{"ActivateSucceeds", {Transition::TRANSITION_CONFIGURE}, Transition::TRANSITION_ACTIVATE, {},
                       State::PRIMARY_STATE_ACTIVE, CallbackReturn::SUCCESS},
        TransitionCase{"ActivateFailsStaysInactive",
                       {Transition::TRANSITION_CONFIGURE},
                       Transition::TRANSITION_ACTIVATE,
                       {{"activate", Outcome::Failure}},
                       State::PRIMARY_STATE_INACTIVE,
                       CallbackReturn::FAILURE},
        TransitionCase{"DeactivateFailsStaysActive",
                       {Transition::TRANSITION_CONFIGURE, Transition::TRANSITION_ACTIVATE},
                       Transition::TRANSITION_DEACTIVATE,
                       {{"deactivate", Outcome::Failure}},
                       State::PRIMARY_STATE_ACTIVE,
                       CallbackReturn::FAILURE},
        TransitionCase{"CleanupSucceeds", {Transition::TRANSITION_CONFIGURE}, Transition::TRANSITION_CLEANUP, {},
                       State::PRIMARY_STATE_UNCONFIGURED, CallbackReturn::SUCCESS},
        TransitionCase{"CleanupFailsStaysInactive",
                       {Transition::TRANSITION_CONFIGURE},
                       Transition::TRANSITION_CLEANUP,
                       {{"cleanup", Outcome::Failure}},
                       State::PRIMARY_STATE_INACTIVE,
                       CallbackReturn::FAILURE},
        TransitionCase{"ShutdownFromActiveFinalizes",
                       {Transition::TRANSITION_CONFIGURE, Transition::TRANSITION_ACTIVATE},
                       Transition::TRANSITION_ACTIVE_SHUTDOWN,
                       {},
                       State::PRIMARY_STATE_FINALIZED,
                       CallbackReturn::SUCCESS},
        TransitionCase{"FailedShutdownFinalizesToo",
                       {},
                       Transition::TRANSITION_UNCONFIGURED_SHUTDOWN,
                       {{"shutdown", Outcome::Failure}},
                       State::PRIMARY_STATE_FINALIZED,
                       CallbackReturn::FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

// When configure throws, the result becomes ERROR and on_error runs from unconfigured. It fails by
// default, so the node ends in finalized. The log must contain the exception text and the warning
// about failed error handling.
TEST_F(RosTest, ThrowingCallbackTakesTheErrorPathAndIsLogged) {
  ros2_standin::testing::LogCapture log;
  auto node = std::make_shared<ProbeNode>();
  node->outcomes = {{"configure", Outcome::Throw}};

  auto result = CallbackReturn::SUCCESS;
  EXPECT_EQ(node->configure(result).id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(result, CallbackReturn::ERROR);
  EXPECT_EQ(node->calls,
            (std::vector<std::string>{"configure from unconfigured in configuring", "error from unconfigured"}));
  EXPECT_TRUE(log.contains("probe", RCUTILS_LOG_SEVERITY_ERROR, "Caught exception in callback for transition 10"));
  EXPECT_TRUE(log.contains("probe", RCUTILS_LOG_SEVERITY_ERROR, "Original error: boom"));
  EXPECT_TRUE(log.contains("probe", RCUTILS_LOG_SEVERITY_WARN, "Error occurred while doing error handling."));

  // Finalized is final.
  EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(node->shutdown().id(), State::PRIMARY_STATE_FINALIZED);
}

// Activate is not valid from unconfigured, so no callback runs, result keeps its preset FAILURE,
// and exactly one refusal line is logged.
TEST_F(RosTest, InvalidTransitionIsRefusedAndLeavesTheState) {
  ros2_standin::testing::LogCapture log;
  auto node = std::make_shared<ProbeNode>();
  auto result = CallbackReturn::FAILURE;

  EXPECT_EQ(node->activate(result).id(), State::PRIMARY_STATE_UNCONFIGURED);
  EXPECT_EQ(result, CallbackReturn::FAILURE);  // untouched, as in rclcpp_lifecycle
  EXPECT_TRUE(node->calls.empty());
  EXPECT_EQ(log.count("probe", "Unable to start transition 3 from current state unconfigured"), 1u);
}

// Nested calls activate() from inside on_configure. The inner request must be refused, so inside
// the callback the node still reports the configuring transition state, and the outer configure
// still completes to inactive.
TEST_F(RosTest, TransitionRequestedFromACallbackIsRefused) {
  class Nested : public rclcpp_lifecycle::LifecycleNode {
   public:
    Nested() : LifecycleNode("nested") {}
    // Stays 0 until on_configure runs; afterwards it holds the state id that activate() returned
    // inside the callback.
    uint8_t state_seen_inside = 0;
    CallbackReturn on_configure(const rclcpp_lifecycle::State&) override {
      state_seen_inside = activate().id();
      return CallbackReturn::SUCCESS;
    }
  };
  auto node = std::make_shared<Nested>();

  EXPECT_EQ(node->configure().id(), State::PRIMARY_STATE_INACTIVE);
  EXPECT_EQ(node->state_seen_inside, State::TRANSITION_STATE_CONFIGURING);
}

// shutdown() takes no transition id. From active it must choose the active-shutdown transition,
// which calls shows as on_shutdown running from active in shuttingdown.
TEST_F(RosTest, ShutdownPicksTheTransitionOfTheCurrentState) {
  auto node = std::make_shared<ProbeNode>();
  node->configure();
  node->activate();

  EXPECT_EQ(node->shutdown().id(), State::PRIMARY_STATE_FINALIZED);
  EXPECT_EQ(node->calls.back(), "shutdown from active in shuttingdown");
}

// Drives the node only through /probe/change_state and /probe/get_state. A request can name the
// transition by id with an empty label, or by label with id 0.
TEST_F(RosTest, LifecycleServicesDriveTheNode) {
  using lifecycle_msgs::srv::ChangeState;
  using lifecycle_msgs::srv::GetState;
  auto node = std::make_shared<ProbeNode>();

  // Returns only the response's success flag, so a refused transition and a failed transition both
  // give false.
  auto change = [](uint8_t id, const std::string& label) {
    auto request = std::make_shared<ChangeState::Request>();
    request->transition.id = id;
    request->transition.label = label;
    return ros2_standin::testing::callService<ChangeState>("/probe/change_state", request)->success;
  };
  EXPECT_TRUE(change(Transition::TRANSITION_CONFIGURE, ""));
  EXPECT_TRUE(change(0, "activate"));
  EXPECT_FALSE(change(Transition::TRANSITION_CLEANUP, ""));  // not from active
  // An unknown label with id 0 must be refused too, not treated as some default transition.
  EXPECT_FALSE(change(0, "no_such_transition"));

  const auto state = ros2_standin::testing::callService<GetState>("/probe/get_state")->current_state;
  EXPECT_EQ(state.id, State::PRIMARY_STATE_ACTIVE);
  EXPECT_EQ(state.label, "active");

  // answer() reads the map on every callback, so outcomes can change between calls; a failing
  // on_deactivate makes the service report false.
  node->outcomes = {{"deactivate", Outcome::Failure}};
  EXPECT_FALSE(change(Transition::TRANSITION_DEACTIVATE, ""));
}

// A plain TEST rather than RosTest, so the context is managed here: construction must throw
// RCLError before rclcpp::init and again after rclcpp::shutdown.
TEST(Ros2StandIn, NodeNeedsAnInitialisedContext) {
  EXPECT_THROW(rclcpp_lifecycle::LifecycleNode("early"), rclcpp::exceptions::RCLError);
  rclcpp::init(0, nullptr);
  EXPECT_NO_THROW(rclcpp_lifecycle::LifecycleNode("in_time"));
  rclcpp::shutdown();
  EXPECT_THROW(rclcpp_lifecycle::LifecycleNode("late"), rclcpp::exceptions::RCLError);
}

}  // namespace
