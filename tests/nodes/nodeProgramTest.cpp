#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_msgs/msg/state.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/logCapture.h"
#include "support/ros/rosHarness.h"

extern char** environ;

namespace {

// Built against a real Arena SDK there is no simulated camera to give the camera node
// (the header is only looked for: including it leaves the whole file out of such builds).
#if __has_include(<ArenaSimControl.h>)
constexpr bool SIMULATED_CAMERAS = true;
#else
constexpr bool SIMULATED_CAMERAS = false;
#endif

using namespace std::chrono_literals;
using lifecycle_msgs::msg::State;
using lifecycle_msgs::msg::Transition;
using pelno::test::NodeClient;
using pelno::test::TestNamespace;
using pelno::test::TopicCapture;
using pelno::test::WaitUntil;

// A program run as a child process, its standard output and error read into one text
// on a thread of the test. Killed when the test leaves early, and also when the test
// process dies first.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> arguments, std::vector<std::string> const& environment = {}) {
    // The test's environment (ROS domain, loopback settings), with these variables replaced.
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      std::string const entry = *variable;
      bool replaced = false;
      for (auto const& own : environment) replaced |= entry.rfind(own.substr(0, own.find('=') + 1), 0) == 0;
      if (!replaced) variables.push_back(entry);
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_t const parent = getpid();
    pid = fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on: the test process has threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(ends[1], STDOUT_FILENO);
      dup2(ends[1], STDERR_FILENO);
      // Nothing else of the test (its DDS sockets) goes along.
      close_range(3, ~0U, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(ends[1]);
    output = ends[0];
    if (pid < 0) {
      close(output);
      throw std::runtime_error("fork failed");
    }
    reader = std::thread([this] { Read(); });
  }
  // Killed without warning, as a crash or a pulled cable would end a sensor.
  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ChildProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    stop = true;
    reader.join();
    close(output);
  }
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  std::string Output() const {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
  // What follows the prefix up to the end of its line, once the whole line is written.
  std::optional<std::string> WaitForLine(std::string const& prefix, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<std::string> found;
    changed.wait_for(lock, timeout, [&] {
      auto const start = text.find(prefix);
      auto const end = start == std::string::npos ? start : text.find('\n', start);
      if (end != std::string::npos) found = text.substr(start + prefix.size(), end - start - prefix.size());
      return found.has_value() || closed;
    });
    return found;
  }
  // Waits until `needle` has been written `times` times.
  bool WaitForOccurrences(std::string const& needle, size_t times, std::chrono::milliseconds timeout = 10s) const {
    auto const occurrences = [&] {
      size_t found = 0;
      for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
      return found;
    };
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [&] { return occurrences() >= times || closed; });
    return occurrences() >= times;
  }
  // Ctrl-C, then the exit status once the program has ended (-1: killed after the timeout).
  int Interrupt(std::chrono::milliseconds timeout = 20s) {
    if (pid <= 0) return -1;  // kill(-1) would reach every process of the user
    kill(pid, SIGINT);
    int status = -1;
    bool const ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      status = -1;
    }
    pid = -1;
    // What it wrote last is read once the pipe has closed.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 5s, [&] { return closed; });
    return status;
  }

 private:
  void Read() {
    char buffer[4096];
    while (!stop) {
      pollfd readable{output, POLLIN, 0};
      int const ready = poll(&readable, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      ssize_t const n = read(output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (n <= 0) {
        closed = true;
        changed.notify_all();
        return;
      }
      text.append(buffer, static_cast<size_t>(n));
      changed.notify_all();
    }
  }

  pid_t pid = -1;
  int output = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  bool closed = false;
  std::thread reader;
};

// The test's side: a client node spinning on a thread, in the namespace the node
// programs are started in.
class NodeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_shared<rclcpp::Node>("pelno_test_client", TestNamespace());
    spin.emplace();
    spin->Add(client->get_node_base_interface());
    spin->Start();
  }
  void TearDown() override {
    // Clients and subscriptions go while no wait set holds them (see NodeClient).
    spin.reset();
    remote.reset();
    captures.clear();
    client.reset();
  }

  // A capture of a topic of the node, kept until the end of the test.
  template <typename Message>
  TopicCapture<Message>& Capture(std::string const& node, std::string const& relative) {
    auto capture = std::make_shared<TopicCapture<Message>>(*client, TestNamespace() + "/" + node + "/" + relative);
    captures.push_back(capture);
    return *capture;
  }

  // Configures and activates the node in the program through its lifecycle services,
  // with the captures matched to its publishers (created on configure) in between.
  template <typename... Captures>
  void ConfigureAndActivate(std::string const& node, Captures const&... matched) {
    remote.emplace(client, TestNamespace() + "/" + node);
    ASSERT_TRUE(remote->WaitUntilAnswering(30s));
    ASSERT_EQ(remote->Transition(Transition::TRANSITION_CONFIGURE), State::PRIMARY_STATE_INACTIVE);
    ASSERT_TRUE(WaitUntil([&] { return ((matched.publishers() == 1) && ...); }, 10s));
    ASSERT_EQ(remote->Transition(Transition::TRANSITION_ACTIVATE), State::PRIMARY_STATE_ACTIVE);
  }

  // Ctrl-C ends the program cleanly: exit status 0, the node destroyed.
  static void ExpectCleanEnd(ChildProcess& program, std::string const& title) {
    int const status = program.Interrupt();
    std::string const output = program.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << output;
    auto const shutdown = output.find(title + " shutting down");
    auto const destroyed = output.find(title + " destroyed");
    EXPECT_NE(shutdown, std::string::npos) << output;
    EXPECT_NE(destroyed, std::string::npos) << output;
    EXPECT_LT(shutdown, destroyed);
  }

  pelno::test::RosContext context;
  rclcpp::Node::SharedPtr client;
  std::optional<pelno::test::SpinThread> spin;
  std::optional<NodeClient> remote;
  std::vector<std::shared_ptr<void>> captures;
};

TEST_F(NodeProgram, LidarNodeStreamsFromASensorProcessAndEndsOnCtrlC) {
  // Port 0: the fake sensor picks a free one and says which.
  ChildProcess sensor({PELNO_FAKE_SENSOR_PROGRAM, "0", "2000"});
  auto const port = sensor.WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor.Output();

  std::string const name = "pelno_lidar_node";
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(name, "points_line");
  auto& frames = Capture<sensor_msgs::msg::PointCloud2>(name, "points_frame");
  ChildProcess node({PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + *port});
  ConfigureAndActivate(name, lines, frames);
  if (HasFatalFailure()) return;

  // A frame is published once the first line of the next one arrives.
  EXPECT_TRUE(lines.waitForCount(10)) << node.Output();
  EXPECT_TRUE(frames.waitForCount(1)) << node.Output();
  if (auto const frame = frames.last()) {
    EXPECT_GT(frame->height, 1u);
  }

  ExpectCleanEnd(node, "Pelno Lidar Node");
  int const sensorStatus = sensor.Interrupt();
  EXPECT_TRUE(WIFEXITED(sensorStatus) && WEXITSTATUS(sensorStatus) == 0) << sensorStatus << "\n" << sensor.Output();
}

// The sensor process dies while the node streams; a new one on the same port is found
// and streams again without any call. With the sensor dead, Ctrl-C ends the node at once.
TEST_F(NodeProgram, LidarNodeComesBackAfterItsSensorProcessDies) {
  std::optional<ChildProcess> sensor(std::in_place, std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, "0", "500"});
  auto const port = sensor->WaitForLine("listening on 127.0.0.1:");
  ASSERT_TRUE(port) << sensor->Output();

  std::string const name = "pelno_lidar_node";
  auto& lines = Capture<sensor_msgs::msg::PointCloud2>(name, "points_line");
  ChildProcess node({PELNO_LIDAR_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + *port});
  ConfigureAndActivate(name, lines);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(lines.waitForCount(5)) << node.Output();

  sensor->Kill();
  ASSERT_TRUE(node.WaitForLine("Lost the sensor at 127.0.0.1:" + *port)) << node.Output();
  sensor.emplace(std::vector<std::string>{PELNO_FAKE_SENSOR_PROGRAM, *port, "500"});
  ASSERT_TRUE(sensor->WaitForLine("listening on 127.0.0.1:")) << sensor->Output();
  size_t const before = lines.count();
  EXPECT_TRUE(lines.waitForCount(before + 5, 15s)) << node.Output();
  EXPECT_TRUE(node.WaitForLine("Reconnected to sensor at 127.0.0.1:" + *port)) << node.Output();

  sensor->Kill();
  ASSERT_TRUE(node.WaitForOccurrences("Lost the sensor at 127.0.0.1:" + *port, 2)) << node.Output();
  auto const interrupted = std::chrono::steady_clock::now();
  ExpectCleanEnd(node, "Pelno Lidar Node");
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 1s);
}

TEST_F(NodeProgram, CameraNodeStreamsFromASimulatedCameraAndEndsOnCtrlC) {
  if (!SIMULATED_CAMERAS) GTEST_SKIP() << "needs the simulated camera platform";
  std::string const name = "pelno_camera_node";
  auto& images = Capture<sensor_msgs::msg::Image>(name, "image_raw");
  auto& infos = Capture<sensor_msgs::msg::CameraInfo>(name, "camera_info");
  ChildProcess node({PELNO_CAMERA_NODE_PROGRAM, "--ros-args", "-r", "__ns:=" + TestNamespace(), "-p",
                     "camera_ip:=192.168.10.3"},
                    {"ARENA_SIM_CAMERAS=192.168.10.3,CAM-0001,50"});
  ConfigureAndActivate(name, images, infos);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(images.waitForCount(3)) << node.Output();
  EXPECT_TRUE(infos.waitForCount(3)) << node.Output();
  if (auto const image = images.last()) {
    EXPECT_EQ(image->encoding, "rgb8");
    EXPECT_EQ(image->data.size(), size_t{image->step} * image->height);
  }

  ExpectCleanEnd(node, "Pelno Camera Node");
}

}  // namespace
