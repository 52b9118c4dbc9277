/*
 * Covers node parameters: typing by the default at declaration, overrides from NodeOptions, and
 * errors for duplicate, wrong-type and undeclared parameters. It also covers set_parameter checks
 * on type, read-only and integer range, rejection by an on-set callback, and ParameterEventHandler
 * callbacks that run only when an executor processes the parameter events. SpinningExecutor spins
 * a node on another thread where a test needs callbacks delivered asynchronously.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "ros2_standin/testing.hpp"
#include "ros2platform/rosTestFixture.h"

namespace {

using pelno::test::RosTest;
using pelno::test::SpinningExecutor;
using rclcpp_lifecycle::LifecycleNode;

TEST_F(RosTest, DeclaredParameterIsTypedByItsDefault) {
  auto node = std::make_shared<LifecycleNode>("probe");

  // The C++ type of the default fixes the parameter type: a string literal gives a string
  // parameter and an int gives PARAMETER_INTEGER. declare_parameter returns the value in that
  // type.
  const std::string ip = node->declare_parameter("sensor_ip", "10.10.100.11");
  const int64_t port = node->declare_parameter("sensor_port", 4000);
  EXPECT_EQ(ip, "10.10.100.11");
  EXPECT_EQ(port, 4000);
  EXPECT_EQ(node->get_parameter("sensor_ip").as_string(), "10.10.100.11");
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4000);
  EXPECT_EQ(node->get_parameter("sensor_port").get_type(), rclcpp::PARAMETER_INTEGER);
  EXPECT_FALSE(node->get_parameter("use_sim_time").as_bool());  // every node has it

  // Typed accessors do not convert, and the exception text names both the expected and the actual
  // type.
  try {
    (void)node->get_parameter("sensor_port").as_string();
    FAIL() << "reading an integer as a string must throw";
  } catch (const rclcpp::ParameterTypeException& e) {
    EXPECT_STREQ(e.what(), "expected [string] got [integer]");
  }
  // The templated get_parameter overload converts the stored integer into the int out-variable and
  // returns true because the parameter exists.
  int narrow = 0;
  EXPECT_TRUE(node->get_parameter("sensor_port", narrow));
  EXPECT_EQ(narrow, 4000);
}

// An override takes effect only when its parameter is declared, and declare_parameter then returns
// it in place of the default. A parameter without an override keeps its default, as buffer_size
// shows.
TEST_F(RosTest, OverrideFromNodeOptionsReplacesTheDefault) {
  auto node = std::make_shared<LifecycleNode>(
      "probe", rclcpp::NodeOptions().parameter_overrides({{"sensor_port", 5000}, {"frame_id", "lidar_front"}}));

  EXPECT_EQ(node->declare_parameter("sensor_port", 4000), 5000);
  EXPECT_EQ(node->declare_parameter("frame_id", "pelno_lidar"), "lidar_front");
  EXPECT_EQ(node->declare_parameter("buffer_size", 224), 224);
  EXPECT_FALSE(node->has_parameter("unused_override"));
}

// Redeclaring throws and keeps the first value, not the second default.
TEST_F(RosTest, DeclaringTwiceThrowsAlreadyDeclared) {
  auto node = std::make_shared<LifecycleNode>("probe");
  node->declare_parameter("sensor_ip", "10.10.100.11");

  try {
    node->declare_parameter("sensor_ip", "10.10.100.12");
    FAIL() << "a second declaration must throw";
  } catch (const rclcpp::exceptions::ParameterAlreadyDeclaredException& e) {
    EXPECT_STREQ(e.what(), "parameter 'sensor_ip' has already been declared");
  }
  EXPECT_EQ(node->get_parameter("sensor_ip").as_string(), "10.10.100.11");
}

// A string override for an integer default makes declare_parameter throw. The parameter is then
// left undeclared rather than half declared.
TEST_F(RosTest, OverrideOfTheWrongTypeThrowsInvalidType) {
  auto node = std::make_shared<LifecycleNode>(
      "probe", rclcpp::NodeOptions().parameter_overrides({{"sensor_port", "4000"}}));

  try {
    node->declare_parameter("sensor_port", 4000);
    FAIL() << "a string override of an integer parameter must throw";
  } catch (const rclcpp::exceptions::InvalidParameterTypeException& e) {
    EXPECT_STREQ(e.what(),
                 "parameter 'sensor_port' has invalid type: Wrong parameter type, parameter {sensor_port} is of type "
                 "{integer}, setting it to {string} is not allowed.");
  }
  EXPECT_FALSE(node->has_parameter("sensor_port"));
}

// The same kind of type mismatch, raised inside on_configure: the exception escapes the callback,
// and the node is expected to end in finalized because Declaring adds no error handling of its
// own.
TEST_F(RosTest, WrongTypeOverrideMakesConfigureFail) {
  class Declaring : public LifecycleNode {
   public:
    explicit Declaring(const rclcpp::NodeOptions& options) : LifecycleNode("declaring", options) {}
    CallbackReturn on_configure(const rclcpp_lifecycle::State&) override {
      declare_parameter("sensor_port", 4000);
      return CallbackReturn::SUCCESS;
    }
  };
  auto node = std::make_shared<Declaring>(rclcpp::NodeOptions().parameter_overrides({{"sensor_port", 1.5}}));

  EXPECT_EQ(node->configure().id(), lifecycle_msgs::msg::State::PRIMARY_STATE_FINALIZED);
}

// One set_parameter attempt: the parameter to set, whether the set must succeed, and the exact
// reason text expected.
struct SetCase {
  const char* name;
  rclcpp::Parameter value;
  bool successful;
  const char* reason;
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) { return os << c.name; }

class SetParameter : public RosTest, public ::testing::WithParamInterface<SetCase> {};

// Declares port with a range, a read-only model and an unconstrained string frame_id, then applies
// one case. On failure, the stored value must still equal the value read before the set.
TEST_P(SetParameter, ChecksTypeReadOnlyAndRange) {
  auto node = std::make_shared<LifecycleNode>("probe");
  rcl_interfaces::msg::ParameterDescriptor ranged;
  // A descriptor holds at most one integer range, and its bounds are inclusive, so 65535 passes
  // and 70000 fails.
  ranged.integer_range.resize(1);
  ranged.integer_range[0].from_value = 1;
  ranged.integer_range[0].to_value = 65535;
  node->declare_parameter("port", 4000, ranged);
  rcl_interfaces::msg::ParameterDescriptor read_only;
  read_only.read_only = true;
  node->declare_parameter("model", "q1", read_only);
  node->declare_parameter("frame_id", "pelno_lidar");

  const auto& c = GetParam();
  const auto before = node->get_parameter(c.value.get_name());
  const auto result = node->set_parameter(c.value);

  EXPECT_EQ(result.successful, c.successful);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(node->get_parameter(c.value.get_name()), c.successful ? c.value : before);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, SetParameter,
    ::testing::Values(
        SetCase{"SameType", rclcpp::Parameter("frame_id", "lidar_front"), true, ""},
        SetCase{"WrongType", rclcpp::Parameter("frame_id", 3), false,
                "Wrong parameter type, parameter {frame_id} is of type {string}, setting it to {integer} is not "
                "allowed."},
        SetCase{"ReadOnly", rclcpp::Parameter("model", "q2"), false,
                "parameter 'model' cannot be set because it is read-only"},
        SetCase{"InRange", rclcpp::Parameter("port", 65535), true, ""},
        SetCase{"OutOfRange", rclcpp::Parameter("port", 70000), false,
                "Parameter {port} doesn't comply with integer range."}),
    [](const auto& info) { return std::string(info.param.name); });

// get_parameter(name) throws for an undeclared name, while the out-parameter overload returns
// false instead.
TEST_F(RosTest, UndeclaredParameterCannotBeSetOrRead) {
  auto node = std::make_shared<LifecycleNode>("probe");

  EXPECT_THROW(node->set_parameter(rclcpp::Parameter("nope", 1)), rclcpp::exceptions::ParameterNotDeclaredException);
  EXPECT_THROW(node->get_parameter("nope"), rclcpp::exceptions::ParameterNotDeclaredException);
  rclcpp::Parameter parameter;
  EXPECT_FALSE(node->get_parameter("nope", parameter));
}

// The callback sees the proposed value before it is stored. Returning successful = false rejects
// the set, so 0 is never stored while 4001 is. The handle is kept in a local for the whole test.
TEST_F(RosTest, OnSetCallbackCanRejectAChange) {
  auto node = std::make_shared<LifecycleNode>("probe");
  node->declare_parameter("sensor_port", 4000);
  auto handle = node->add_on_set_parameters_callback([](const std::vector<rclcpp::Parameter>& parameters) {
    rcl_interfaces::msg::SetParametersResult result;
    result.successful = parameters.front().as_int() != 0;
    result.reason = result.successful ? "" : "port 0";
    return result;
  });

  EXPECT_FALSE(node->set_parameter(rclcpp::Parameter("sensor_port", 0)).successful);
  EXPECT_TRUE(node->set_parameter(rclcpp::Parameter("sensor_port", 4001)).successful);
  EXPECT_EQ(node->get_parameter("sensor_port").as_int(), 4001);
}

// The handler's callback must run on the SpinningExecutor thread, not on the thread that set the
// parameter. The promise carries the thread id and the new value back, and the wait caps a lost
// event at 5 seconds.
TEST_F(RosTest, ParameterCallbackRunsOnTheExecutorThread) {
  auto node = std::make_shared<LifecycleNode>("probe");
  node->declare_parameter("frame_id", "pelno_lidar");
  auto handler = std::make_shared<rclcpp::ParameterEventHandler>(node);
  std::promise<std::pair<std::thread::id, std::string>> called;
  auto handle = handler->add_parameter_callback("frame_id", [&](const rclcpp::Parameter& parameter) {
    called.set_value({std::this_thread::get_id(), parameter.as_string()});
  });
  SpinningExecutor executor(node->get_node_base_interface());

  ASSERT_TRUE(node->set_parameter(rclcpp::Parameter("frame_id", "lidar_front")).successful);

  auto result = called.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [thread, value] = result.get();
  EXPECT_EQ(thread, executor.threadId());
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_EQ(value, "lidar_front");
  EXPECT_TRUE(ros2_standin::testing::waitUntilIdle(node->get_node_base_interface()));
}

// Callbacks are filtered by parameter name and by node name; the trailing "other" argument selects
// the other node. A parameter declared after registration still fires, and a callback whose handle
// was reset never runs.
TEST_F(RosTest, ParameterCallbacksFireOnlyForTheirParameterAndNodeWhileHandleIsKept) {
  auto node = std::make_shared<LifecycleNode>("probe");
  auto other = std::make_shared<LifecycleNode>("other");
  node->declare_parameter("frame_id", "a");
  node->declare_parameter("sensor_ip", "10.10.100.11");
  other->declare_parameter("frame_id", "a");
  rclcpp::ParameterEventHandler handler(node.get());
  std::vector<std::string> seen;
  auto own = handler.add_parameter_callback("frame_id", [&](const rclcpp::Parameter& p) {
    seen.push_back("own " + p.as_string());
  });
  auto foreign = handler.add_parameter_callback("frame_id", [&](const rclcpp::Parameter& p) {
    seen.push_back("other " + p.as_string());
  }, "other");
  auto later = handler.add_parameter_callback("declared_later", [&](const rclcpp::Parameter& p) {
    seen.push_back("declared " + std::to_string(p.as_int()));
  });
  auto dropped = handler.add_parameter_callback("frame_id", [&](const rclcpp::Parameter&) { seen.push_back("dropped"); });
  // Resetting the handle unregisters the callback before any event has been delivered.
  dropped.reset();

  node->set_parameter(rclcpp::Parameter("frame_id", "b"));
  node->set_parameter(rclcpp::Parameter("sensor_ip", "10.10.100.12"));
  other->set_parameter(rclcpp::Parameter("frame_id", "c"));
  node->declare_parameter("declared_later", 7);
  EXPECT_TRUE(seen.empty()) << "callbacks wait for the executor";
  // Only now are the queued events processed, and the entries in seen follow the order in which
  // the changes were made.
  rclcpp::spin_some(node->get_node_base_interface());

  EXPECT_EQ(seen, (std::vector<std::string>{"own b", "other c", "declared 7"}));
  handler.remove_parameter_callback(own);
  // A handle that has already been removed cannot be removed a second time.
  EXPECT_THROW(handler.remove_parameter_callback(own), std::runtime_error);
}

}  // namespace
