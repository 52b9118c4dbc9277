// The lidar node program against sensors that fail as they do on a robot without
// closing the link: one that hangs, one whose address does not answer, one that
// accepts and never answers. The node must stay answering and find them out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/childProcess.h"
#include "support/linkProbes.h"
#include "support/processFixtures.h"
#include "utilities/sanitizers.h"
#include "support/ros/nodeProgram.h"

namespace {

using diagnostic_msgs::msg::DiagnosticArray;
using diagnostic_msgs::msg::DiagnosticStatus;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using pelno::test::ChildProcess;
using pelno::test::TestNamespace;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds ANSWER_BOUND{1000};
// Ctrl-C to the end of the process: under a sanitizer its exit adds the leak scan.
#if defined(PELNO_ADDRESS_SANITIZER) || defined(PELNO_THREAD_SANITIZER)
constexpr milliseconds EXIT_BOUND{3000};
#else
constexpr milliseconds EXIT_BOUND{1000};
#endif

int listenOnLoopback(int backlog, uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A sensor that takes the connection (the kernel does, for a listener that never
// accepts) and never says a word.
class MuteSensor {
 public:
  MuteSensor() { listener_ = listenOnLoopback(16, port_); }
  ~MuteSensor() {
    if (listener_ >= 0) ::close(listener_);
  }
  bool ready() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

class LidarNodeInTheField : public pelno::test::NodeProgram {
 protected:
  static constexpr const char* NAME = "pelno_lidar_node";

  ChildProcess& StartNode(uint16_t port) {
    node.emplace(std::vector<std::string>{PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(),
                                          "-p", "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + std::to_string(port)});
    remote.emplace(client, TestNamespace() + "/" + NAME);
    return *node;
  }

  // Runs `call` and says how long it took.
  static milliseconds Took(const std::function<void()>& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }

  // The health statuses the node published so far.
  std::vector<DiagnosticStatus> Health() const {
    std::vector<DiagnosticStatus> found;
    for (const auto& array : diagnostics->messages()) {
      for (const auto& status : array.status) {
        if (status.name == std::string(NAME) + ": health") found.push_back(status);
      }
    }
    return found;
  }
  // Waits for a health status published from now on whose message starts with `prefix`.
  std::optional<DiagnosticStatus> NextHealth(const std::string& prefix, milliseconds timeout) const {
    const size_t seen = Health().size();
    std::optional<DiagnosticStatus> match;
    WaitUntil(
        [&] {
          const auto all = Health();
          for (size_t i = seen; i < all.size(); ++i) {
            if (all[i].message.rfind(prefix, 0) == 0) {
              match = all[i];
              return true;
            }
          }
          return false;
        },
        timeout);
    return match;
  }

  // Every request a user makes of the node answered within a second.
  void ExpectAnswering(const char* when) {
    SCOPED_TRACE(when);
    EXPECT_LT(Took([&] { EXPECT_EQ(remote->State(), State::PRIMARY_STATE_ACTIVE); }), ANSWER_BOUND);
    EXPECT_LT(Took([&] { EXPECT_TRUE(remote->Set(rclcpp::Parameter("frame_id", "field")).successful); }), ANSWER_BOUND);
    EXPECT_LT(Took([&] { EXPECT_TRUE(remote->Call("~/stop_sensor")); }), ANSWER_BOUND);
    const size_t before = Health().size();
    EXPECT_TRUE(WaitUntil([&] { return Health().size() >= before + 2; }, milliseconds(2500)))
        << "the health status comes once a second";
  }

  void SetUp() override {
    NodeProgram::SetUp();
    // Kept with the other captures, which go once nothing spins any more.
    diagnostics = &Capture<DiagnosticArray>(NAME, "diagnostics");
  }
  void TearDown() override {
    node.reset();
    diagnostics = nullptr;
    NodeProgram::TearDown();
  }

  TopicCapture<DiagnosticArray>* diagnostics = nullptr;
  std::optional<ChildProcess> node;
};

// Neither a connect that hangs nor a sensor that never answers holds up the node:
// transitions, parameters, services, health and Ctrl-C each answer within a second.
TEST_F(LidarNodeInTheField, AnswersWithinASecondWhileItsSensorDoesNot) {
  pelno::test::UnansweringListener unanswering;
  MuteSensor mute;
  ASSERT_TRUE(mute.ready());
  const struct {
    const char* kind;
    uint16_t port;
  } sensors[] = {{"an address that does not answer", unanswering.Port()}, {"a sensor that never answers", mute.port()}};
  for (const auto& sensor : sensors) {
    SCOPED_TRACE(sensor.kind);
    ChildProcess& program = StartNode(sensor.port);
    ASSERT_TRUE(remote->WaitUntilAnswering(seconds(30))) << program.Output();
    ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
    ASSERT_TRUE(WaitUntil([&] { return diagnostics->publishers() == 1; }, seconds(10)));

    EXPECT_LT(
        Took([&] { EXPECT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE); }),
        ANSWER_BOUND);
    // Sought, and said so: never "streaming".
    const auto sought = NextHealth("no sensor", seconds(10));
    ASSERT_TRUE(sought) << program.Output();
    EXPECT_EQ(sought->level, DiagnosticStatus::ERROR);
    ExpectAnswering("while the first attempts run");
    // Each attempt gives up within its own bound and the next follows.
    EXPECT_TRUE(program.WaitForOccurrences("Reconnecting to sensor at 127.0.0.1:", 1, seconds(10))) << program.Output();
    ExpectAnswering("while it is sought");

    EXPECT_LT(
        Took([&] { EXPECT_EQ(remote->Transition(Transition::TRANSITION_DEACTIVATE), State::PRIMARY_STATE_INACTIVE); }),
        ANSWER_BOUND);
    EXPECT_LT(
        Took([&] { EXPECT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE); }),
        ANSWER_BOUND);
    int status = -1;
    EXPECT_LT(Took([&] { status = program.Interrupt(); }), EXIT_BOUND) << program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << program.Output();
    node.reset();
    remote.reset();
    // Kept with the other captures, which go once nothing spins any more.
    diagnostics = &Capture<DiagnosticArray>(NAME, "diagnostics");
  }
}

// A sensor process that hangs (SIGSTOP: its link stays up, no byte comes) is found
// while streaming by its silence and while stopped by its unanswered status
// request; when it runs again, or a new one takes its place, the node finds it and
// puts it in the state the user last asked for.
TEST_F(LidarNodeInTheField, FindsASensorThatHangsAndPutsItBackAsAsked) {
  std::optional<ChildProcess> sensor(std::in_place, std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, "0", "500"});
  const auto port = sensor->WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor->Output();
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(NAME, "points_line");
  ChildProcess& program = StartNode(static_cast<uint16_t>(std::stoi(*port)));
  ConfigureAndActivate(NAME, lines, *diagnostics);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(lines.waitForCount(5)) << program.Output();
  const std::string lost = "Lost the sensor at 127.0.0.1:" + *port;
  const std::string back = "Reconnected to sensor at 127.0.0.1:" + *port;

  // Streaming: silent within a second, lost within three.
  sensor->Pause();
  const auto paused = Clock::now();
  const auto silent = NextHealth("no data for", seconds(3));
  ASSERT_TRUE(silent) << program.Output();
  EXPECT_EQ(silent->level, DiagnosticStatus::WARN);
  ASSERT_TRUE(program.WaitForOccurrences(lost + ": no data for", 1, seconds(5))) << program.Output();
  EXPECT_LT(Clock::now() - paused, milliseconds(4500));
  const auto reconnecting = NextHealth("reconnecting", seconds(3));
  ASSERT_TRUE(reconnecting) << program.Output();
  EXPECT_EQ(reconnecting->level, DiagnosticStatus::ERROR);
  ExpectAnswering("while the streaming sensor hangs");
  sensor->Continue();
  size_t count = lines.count();
  EXPECT_TRUE(lines.waitForCount(count + 5, seconds(20))) << program.Output();
  EXPECT_TRUE(program.WaitForOccurrences(back, 1, seconds(5))) << program.Output();

  // Stopped: found by its unanswered status request within ten seconds.
  auto response = remote->Call("~/stop_sensor");
  ASSERT_TRUE(response && response->success) << program.Output();
  sensor->Pause();
  const auto pausedIdle = Clock::now();
  ASSERT_TRUE(program.WaitForOccurrences(lost + ": no answer to a status request", 1, seconds(12))) << program.Output();
  EXPECT_LT(Clock::now() - pausedIdle, seconds(10));
  sensor->Continue();
  EXPECT_TRUE(program.WaitForOccurrences(back, 2, seconds(20))) << program.Output();
  EXPECT_TRUE(NextHealth("stopped", seconds(3))) << program.Output();

  // Killed and started again: found, and left stopped as the user asked.
  sensor->Kill();
  sensor.emplace(std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, *port, "500"});
  ASSERT_TRUE(sensor->WaitForLine("listening on 127.0.0.1:")) << sensor->Output();
  EXPECT_TRUE(program.WaitForOccurrences(back, 3, seconds(20))) << program.Output();
  EXPECT_TRUE(NextHealth("stopped", seconds(3))) << program.Output();
  count = lines.count();
  response = remote->Call("~/start_sensor");
  ASSERT_TRUE(response && response->success) << response->message << program.Output();
  EXPECT_TRUE(lines.waitForCount(count + 5, seconds(5))) << program.Output();
  ExpectCleanEnd(program, "Pelno Lidar Node");
}

// Every SDK line reaches the user once, through the node's logger: the SDK's own
// console copy is off, its full log is in the ROS log directory; and a sensor that
// stays away costs one line per attempt at most every 10 s.
TEST_F(LidarNodeInTheField, LogsEachLineOnceAndEachAttemptAtMostEveryTenSeconds) {
  uint16_t port = 0;
  const int closed = listenOnLoopback(1, port);
  ASSERT_GE(closed, 0);
  ::close(closed);  // nothing listens there now: every connect is refused
  pelno::test::TemporaryFolder logs;
  node.emplace(std::vector<std::string>{PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                                        "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + std::to_string(port)},
               std::vector<std::string>{"ROS_LOG_DIR=" + logs.Path().string()});
  remote.emplace(client, TestNamespace() + "/" + NAME);
  ASSERT_TRUE(remote->WaitUntilAnswering(seconds(30))) << node->Output();
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
  ASSERT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE);
  // Attempts after 0.5, 1.5, 3.5 and 7.5 s: four within the first ten seconds.
  ASSERT_TRUE(node->WaitForOccurrences("Reconnecting to sensor at", 1, seconds(5))) << node->Output();
  const auto counted = [&](const std::string& text) {
    const std::string output = node->Output();
    size_t count = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
    return count;
  };
  EXPECT_FALSE(WaitUntil([&] { return counted("Reconnecting to sensor at") > 1; }, seconds(8))) << node->Output();
  // The activation's own failure, once, through the node's logger only.
  EXPECT_EQ(counted("ASIO error message: Failed to connect"), 1u) << node->Output();
  EXPECT_EQ(counted("TCPConnection disconnected with error"), 1u) << node->Output();
  EXPECT_EQ(counted("Failed to initialize sensor"), 1u) << node->Output();
  EXPECT_EQ(counted("is not reachable"), 1u) << node->Output();
  EXPECT_EQ(counted("[ConnectSocket@"), 0u) << "an SDK console line\n" << node->Output();
  ExpectCleanEnd(*node, "Pelno Lidar Node");

  // The SDK's full log, with every attempt, in a folder of the ROS log directory.
  std::string sdkLog;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(logs.Path() / "pelno_sdk")) {
    if (entry.path().filename().string().rfind("qv_", 0) != 0) continue;
    std::ifstream file(entry.path());
    std::stringstream text;
    text << file.rdbuf();
    sdkLog += text.str();
  }
  EXPECT_NE(sdkLog.find("Failed to connect"), std::string::npos) << sdkLog;
}

// The newest request wins: a corrected address does not wait for a connect to the
// wrong one to give up.
TEST_F(LidarNodeInTheField, ACorrectedAddressWinsOverAConnectInProgress) {
  pelno::test::UnansweringListener unanswering;
  ChildProcess sensor({PELNO_FAKE_SENSOR_PROGRAM, "0", "500"});
  const auto port = sensor.WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor.Output();
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(NAME, "points_line");
  ChildProcess& program = StartNode(unanswering.Port());
  ConfigureAndActivate(NAME, lines);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(program.WaitForOccurrences("Building sensor for IP: 127.0.0.1 and port: " +
                                             std::to_string(unanswering.Port()),
                                         1))
      << program.Output();
  const auto changed = Clock::now();
  ASSERT_TRUE(remote->Set(rclcpp::Parameter("sensor_port", std::stoi(*port))).successful);
  ASSERT_TRUE(lines.waitForCount(1, seconds(5))) << program.Output();
  // Well inside the 3 s the connect in progress had left.
  EXPECT_LT(Clock::now() - changed, milliseconds(1500)) << program.Output();
  ExpectCleanEnd(program, "Pelno Lidar Node");
}

}  // namespace
