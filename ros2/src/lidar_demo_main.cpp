// Shows the lidar driver at work without hardware: starts a fake sensor streaming
// scan lines and a pelno_lidar_node pointed at it, brings the node to active through
// its lifecycle services, and prints what it publishes for a while; then stops
// both. Ctrl-C ends it early, just as cleanly.
//
// Usage: pelno_lidar_demo <pelno_fake_sensor> <pelno_lidar_node> [seconds] [lines-per-second]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sensor_msgs::msg::PointCloud2;

std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

// A child program in a process group of its own, so that a Ctrl-C reaches only this
// program, which then stops the children in order.
class Child {
 public:
  Child(std::vector<std::string> arguments, int outputFd) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Stop(); }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  bool Running() const { return pid_ > 0; }
  // SIGINT, then SIGKILL if it is still there after the grace period. Returns the
  // exit code, or -1 when it had to be killed or died of a signal.
  int Stop(std::chrono::seconds grace = 10s) {
    if (pid_ <= 0) return exitCode_;
    kill(pid_, SIGINT);
    auto const deadline = Clock::now() + grace;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);  // polling a child's exit; no condition to wait on
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status = -1;
    }
    pid_ = -1;
    exitCode_ = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};

// Reads the fake sensor's "listening on 127.0.0.1:<port>" line.
std::optional<int> ReadPort(int fd, Clock::time_point deadline) {
  std::string output;
  char const* const prefix = "listening on 127.0.0.1:";
  while (Clock::now() < deadline && !interrupted) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) != 1) continue;
    char buffer[256];
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    output.append(buffer, static_cast<size_t>(n));
    auto const at = output.find(prefix);
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      return std::atoi(output.c_str() + at + std::char_traits<char>::length(prefix));
    }
  }
  return std::nullopt;
}

struct Seen {
  std::mutex mutex;
  size_t lines = 0;
  size_t frames = 0;
  size_t linePoints = 0;
  size_t frameLines = 0;
  std::optional<PointCloud2> firstLine;
};

bool ChangeState(rclcpp::executors::SingleThreadedExecutor& executor,
                 rclcpp::Client<lifecycle_msgs::srv::ChangeState>& client, uint8_t transition, char const* what) {
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = transition;
  auto future = client.async_send_request(request);
  if (executor.spin_until_future_complete(future, 15s) != rclcpp::FutureReturnCode::SUCCESS ||
      !future.get()->success) {
    std::fprintf(stderr, "The node did not %s.\n", what);
    return false;
  }
  std::printf("node: %s done\n", what);
  return true;
}

int Run(std::string const& fakeSensor, std::string const& lidarNode, int seconds, std::string const& rate,
        std::string const& nodeLog) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return 1;
  Child sensor({fakeSensor, "0", rate}, pipeEnds[1]);
  close(pipeEnds[1]);
  auto const port = ReadPort(pipeEnds[0], Clock::now() + 10s);
  close(pipeEnds[0]);
  if (!sensor.Running() || !port) {
    std::fprintf(stderr, "The fake sensor did not start (%s).\n", fakeSensor.c_str());
    return 1;
  }
  std::printf("fake sensor: streaming %s lines/s on 127.0.0.1:%d once started\n", rate.c_str(), *port);

  int const logFd = open(nodeLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Child node({lidarNode, "--ros-args", "-p", "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + std::to_string(*port)},
             logFd);
  if (logFd >= 0) close(logFd);
  if (!node.Running()) {
    std::fprintf(stderr, "The lidar node did not start (%s).\n", lidarNode.c_str());
    return 1;
  }
  std::printf("lidar node: started, its log goes to %s\n", nodeLog.c_str());

  auto client = std::make_shared<rclcpp::Node>("pelno_lidar_demo");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(client);
  Seen seen;
  auto lines = client->create_subscription<PointCloud2>(
      "/pelno_lidar_node/points_line", rclcpp::QoS(10), [&](std::shared_ptr<PointCloud2 const> line) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ++seen.lines;
        seen.linePoints += size_t{line->width} * line->height;
        if (!seen.firstLine) seen.firstLine = *line;
      });
  auto frames = client->create_subscription<PointCloud2>(
      "/pelno_lidar_node/points_frame", rclcpp::QoS(10), [&](std::shared_ptr<PointCloud2 const> frame) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        ++seen.frames;
        seen.frameLines += frame->height;
      });
  auto changeState = client->create_client<lifecycle_msgs::srv::ChangeState>("/pelno_lidar_node/change_state");
  auto const ready = Clock::now() + 15s;
  while (!changeState->wait_for_service(100ms)) {
    if (interrupted || Clock::now() > ready) {
      if (!interrupted) std::fprintf(stderr, "The lidar node offered no lifecycle services (see %s).\n", nodeLog.c_str());
      return interrupted ? 0 : 1;
    }
  }
  using lifecycle_msgs::msg::Transition;
  if (!ChangeState(executor, *changeState, Transition::TRANSITION_CONFIGURE, "configure") ||
      !ChangeState(executor, *changeState, Transition::TRANSITION_ACTIVATE, "activate")) {
    return 1;
  }

  std::printf("\n%5s %12s %12s %16s %16s\n", "time", "lines/s", "frames/s", "points per line", "lines per frame");
  size_t lastLines = 0;
  size_t lastFrames = 0;
  bool firstShown = false;
  auto next = Clock::now() + 1s;
  for (int second = 1; second <= seconds && !interrupted && rclcpp::ok();) {
    executor.spin_once(50ms);
    if (Clock::now() < next) continue;
    std::lock_guard<std::mutex> lock(seen.mutex);
    if (!firstShown && seen.firstLine) {
      auto const& stamp = seen.firstLine->header.stamp;
      std::printf("first line: frame_id \"%s\", stamp %d.%09u s, %u points\n",
                  seen.firstLine->header.frame_id.c_str(), stamp.sec, stamp.nanosec, seen.firstLine->width);
      firstShown = true;
    }
    size_t const newLines = seen.lines - lastLines;
    size_t const newFrames = seen.frames - lastFrames;
    std::printf("%4ds %12zu %12zu %16.1f %16.1f\n", second, newLines, newFrames,
                seen.lines ? double(seen.linePoints) / double(seen.lines) : 0.0,
                seen.frames ? double(seen.frameLines) / double(seen.frames) : 0.0);
    std::fflush(stdout);
    lastLines = seen.lines;
    lastFrames = seen.frames;
    next += 1s;
    ++second;
  }

  std::printf("\nstopping: the lidar node first, then the fake sensor\n");
  executor.remove_node(client);
  int const nodeExit = node.Stop();
  int const sensorExit = sensor.Stop();
  std::lock_guard<std::mutex> lock(seen.mutex);
  std::printf("received %zu lines and %zu frames; lidar node exited with %d, fake sensor with %d\n", seen.lines,
              seen.frames, nodeExit, sensorExit);
  if (interrupted) return 0;
  return seen.lines > 0 && seen.frames > 0 && nodeExit == 0 && sensorExit == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <pelno_fake_sensor> <pelno_lidar_node> [seconds [lines-per-second]]\n", argv[0]);
    return 2;
  }
  int const seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::string const rate = argc > 4 ? argv[4] : "1280";
  char const* tmp = std::getenv("TMPDIR");
  std::string const nodeLog = std::string(tmp ? tmp : "/tmp") + "/pelno_lidar_demo_node.log";

  // Our own handler: rclcpp's would shut the context down before the children are stopped.
  rclcpp::InitOptions options;
  rclcpp::init(0, nullptr, options, rclcpp::SignalHandlerOptions::None);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int const result = Run(argv[1], argv[2], seconds, rate, nodeLog);
  rclcpp::shutdown();
  return result;
}
