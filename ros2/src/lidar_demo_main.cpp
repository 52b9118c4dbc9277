// Shows the lidar driver at work without hardware: starts a fake sensor streaming
// scan lines and a pelno_lidar_node pointed at it, brings the node to active through
// its lifecycle services, and prints what it publishes for a while; then stops
// both. Ctrl-C ends it early, just as cleanly. Run with --help for the usage.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "support/fakeSensorStamps.h"


namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sensor_msgs::msg::PointCloud2;

constexpr int DEFAULT_SECONDS = 10;
constexpr char const* DEFAULT_RATE = "1280";
// Passed to the fake sensor, whose stamps tell which line of the stream a message
// carries (support/fakeSensorStamps.h).
constexpr size_t LINES_PER_FRAME = 64;
// Room for the bursts a busy machine causes: at the default rate, more than a second.
constexpr size_t SUBSCRIBER_DEPTH = 2000;

std::atomic<bool> interrupted{false};
void OnSignal(int) { interrupted = true; }

void PrintUsage(std::FILE* to, char const* program) {
  std::fprintf(to,
               "usage: %s [--fake-sensor PATH] [--lidar-node PATH] [seconds [lines-per-second]]\n"
               "\n"
               "Starts a fake sensor streaming scan lines of %zu lines a frame and pelno_lidar_node\n"
               "against it, brings the node to active through its lifecycle services and prints,\n"
               "each second, the line and frame messages it publishes; then stops both.\n"
               "\n"
               "  seconds            how long to watch, a whole number from 1 (default %d)\n"
               "  lines-per-second   the fake sensor's rate, a number above 0 (default %s)\n"
               "  --fake-sensor PATH the fake sensor program (default: pelno_fake_sensor beside this one)\n"
               "  --lidar-node PATH  the lidar node program (default: pelno_lidar_node beside this one)\n"
               "  -h, --help         this text\n"
               "\n"
               "The node's log goes to a new temporary directory, named when it starts.\n"
               "Exit status: 0 when the node published as expected, 1 when not, 2 on a bad argument.\n",
               program, LINES_PER_FRAME, DEFAULT_SECONDS, DEFAULT_RATE);
}

struct Arguments {
  std::string fakeSensor;
  std::string lidarNode;
  int seconds = DEFAULT_SECONDS;
  std::string rateText = DEFAULT_RATE;
  double rate = 0;
};

std::string Beside(std::string const& name) {
  char self[4096];
  ssize_t const n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return name;
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + name;
}

// Fills arguments; on a bad one returns why.
std::optional<std::string> Parse(int argc, char** argv, Arguments& arguments) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string const argument = argv[i];
    if (argument == "--fake-sensor" || argument == "--lidar-node") {
      if (i + 1 >= argc) return argument + " needs a path";
      (argument == "--fake-sensor" ? arguments.fakeSensor : arguments.lidarNode) = argv[++i];
    } else if (argument.size() > 1 && argument[0] == '-' && !std::isdigit(static_cast<unsigned char>(argument[1])) &&
               argument[1] != '.') {
      return "unknown option '" + argument + "'";
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() > 2) return "too many arguments ('" + positional[2] + "')";
  if (!positional.empty()) {
    std::string const& text = positional[0];
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > 24L * 3600) {
      return "seconds must be a whole number from 1 to 86400, not '" + text + "'";
    }
    arguments.seconds = static_cast<int>(value);
  }
  if (positional.size() == 2) arguments.rateText = positional[1];
  char* end = nullptr;
  arguments.rate = std::strtod(arguments.rateText.c_str(), &end);
  if (arguments.rateText.empty() || *end != '\0' || !std::isfinite(arguments.rate) || !(arguments.rate > 0)) {
    return "lines-per-second must be a number above 0, not '" + arguments.rateText + "'";
  }
  if (arguments.fakeSensor.empty()) arguments.fakeSensor = Beside("pelno_fake_sensor");
  if (arguments.lidarNode.empty()) arguments.lidarNode = Beside("pelno_lidar_node");
  for (auto const* program : {&arguments.fakeSensor, &arguments.lidarNode}) {
    if (access(program->c_str(), X_OK) != 0) return "cannot run " + *program + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A child program in a process group of its own, so that a Ctrl-C reaches only this
// program, which then stops the children in order; should this program end first
// (killed), the children get SIGTERM. Its standard output and error go to outputFd.
class Child {
 public:
  Child(std::vector<std::string> arguments, int outputFd) : name_(arguments.front()) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The child writes the errno of a failed exec here; a successful one closes it.
    int failure[2];
    if (pipe2(failure, O_CLOEXEC) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    pid_t const parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(outputFd, STDOUT_FILENO);
      dup2(outputFd, STDERR_FILENO);
      execv(argv[0], argv.data());
      int const error = errno;
      ssize_t const written = write(failure[1], &error, sizeof error);
      _exit(written == sizeof error ? 127 : 126);
    }
    close(failure[1]);
    if (pid_ < 0) {
      error_ = std::strerror(errno);
    } else {
      int error = 0;
      ssize_t n = 0;
      while ((n = read(failure[0], &error, sizeof error)) < 0 && errno == EINTR) {
      }
      if (n == sizeof error) {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        error_ = std::strerror(error);
      }
    }
    close(failure[0]);
  }
  ~Child() { Stop(); }
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;

  bool Started() const { return pid_ > 0 || status_; }
  std::string const& Error() const { return error_; }
  // How it ended, once it has.
  std::optional<int> Ended() {
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
      }
    }
    return status_;
  }
  // SIGINT, then SIGKILL if it is still there after the grace period.
  int Stop(std::chrono::seconds grace = 10s) {
    if (Ended() || pid_ <= 0) return status_.value_or(-1);
    kill(pid_, SIGINT);
    auto const deadline = Clock::now() + grace;
    while (!Ended() && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);  // a child's end has no descriptor to wait on
    }
    if (!status_) {
      std::fprintf(stderr, "%s did not end within %llds of Ctrl-C: killed\n", name_.c_str(),
                   static_cast<long long>(grace.count()));
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = status;
    }
    return *status_;
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
};

std::string ReadAll(std::string const& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The last lines of a text, indented, for showing a child's own words.
std::string Tail(std::string const& text, size_t lines = 15) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen <= lines;) {
    if (text[--start] == '\n' && start + 1 < text.size()) ++seen;
  }
  std::string tail = text.substr(start == 0 ? 0 : start + 1);
  std::string indented;
  std::istringstream in(tail);
  for (std::string line; std::getline(in, line);) indented += "  | " + line + "\n";
  return indented.empty() ? "  (nothing)\n" : indented;
}

// Reads the fake sensor's "listening on 127.0.0.1:<port>" line from its output pipe;
// everything read is kept in output.
std::optional<int> ReadPort(int fd, Child& sensor, std::string& output, Clock::time_point deadline) {
  char const* const prefix = "listening on 127.0.0.1:";
  while (Clock::now() < deadline && !interrupted) {
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 100) != 1) {
      if (sensor.Ended()) return std::nullopt;
      continue;
    }
    char buffer[256];
    ssize_t const n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;  // it closed its output: it has ended
    output.append(buffer, static_cast<size_t>(n));
    auto const at = output.find(prefix);
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      return std::atoi(output.c_str() + at + std::char_traits<char>::length(prefix));
    }
  }
  return std::nullopt;
}

// What the subscriber saw. Lines are identified by their stamps, so that lines that
// never arrived can be counted.
struct Seen {
  std::mutex mutex;
  size_t lines = 0;
  size_t frames = 0;
  size_t linePoints = 0;
  size_t frameLines = 0;
  std::optional<PointCloud2> firstLine;
  std::vector<bool> lineIndices;
  size_t foreignLines = 0;  // stamps the fake sensor does not make

  void AddLine(PointCloud2 const& line) {
    std::lock_guard<std::mutex> lock(mutex);
    ++lines;
    linePoints += size_t{line.width} * line.height;
    if (!firstLine) firstLine = line;
    auto const place =
        pelno::test::FakeLineIndexOfStamp(rclcpp::Time(line.header.stamp).nanoseconds(), LINES_PER_FRAME);
    if (!place) {
      ++foreignLines;
      return;
    }
    size_t const index = static_cast<size_t>(*place);
    if (index >= lineIndices.size()) lineIndices.resize(index + 1 + lineIndices.size() / 2);
    lineIndices[index] = true;
  }
  void AddFrame(PointCloud2 const& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    frameLines += frame.height;
  }
};

struct Losses {
  size_t first = 0;    // index of the first line received
  size_t last = 0;     // and of the last
  size_t missing = 0;  // lines between them that never arrived
};

std::optional<Losses> CountLosses(Seen& seen) {
  std::lock_guard<std::mutex> lock(seen.mutex);
  Losses losses;
  bool any = false;
  for (size_t i = 0; i < seen.lineIndices.size(); ++i) {
    if (!seen.lineIndices[i]) continue;
    if (!any) losses.first = i;
    any = true;
    losses.last = i;
  }
  if (!any) return std::nullopt;
  for (size_t i = losses.first; i <= losses.last; ++i) losses.missing += seen.lineIndices[i] ? 0 : 1;
  return losses;
}

// The SDK's own count of the point clouds it received and handed to the node, from
// the node's log (written as the node ends).
std::optional<std::pair<unsigned long, unsigned long>> SdkCounts(std::string const& log) {
  auto number = [&](char const* before) -> std::optional<unsigned long> {
    auto const at = log.rfind(before);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoul(log.c_str() + at + std::strlen(before), nullptr, 10);
  };
  auto const received = number("] Received ");
  auto const reported = number("] Reported ");
  if (!received || !reported) return std::nullopt;
  return std::make_pair(*received, *reported);
}

class Demo {
 public:
  Demo(Arguments arguments, std::string directory)
      : arguments_(std::move(arguments)),
        directory_(std::move(directory)),
        nodeLog_(directory_ + "/pelno_lidar_node.log") {}

  int Run();

 private:
  bool StartSensor();
  bool StartNode();
  bool WaitForNode(rclcpp::Client<lifecycle_msgs::srv::ChangeState>& changeState);
  bool ChangeState(rclcpp::Client<lifecycle_msgs::srv::ChangeState>& client, uint8_t transition, char const* what);
  void WatchAndPrint();
  int Finish();
  void ShowNodeLog(char const* why);

  Arguments const arguments_;
  std::string const directory_;
  std::string const nodeLog_;
  std::optional<Child> sensor_;
  int sensorOutput_ = -1;
  int port_ = 0;
  std::optional<Child> node_;
  Seen seen_;
};

bool Demo::StartSensor() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "No pipe for the fake sensor's output: %s\n", std::strerror(errno));
    return false;
  }
  sensor_.emplace(std::vector<std::string>{arguments_.fakeSensor, "0", arguments_.rateText, "--lines-per-frame",
                                           std::to_string(LINES_PER_FRAME)},
                  ends[1]);
  close(ends[1]);
  sensorOutput_ = ends[0];
  if (!sensor_->Started()) {
    std::fprintf(stderr, "The fake sensor did not start: %s: %s\n", arguments_.fakeSensor.c_str(),
                 sensor_->Error().c_str());
    return false;
  }
  std::string output;
  auto const port = ReadPort(sensorOutput_, *sensor_, output, Clock::now() + 10s);
  if (!port) {
    if (interrupted) return false;
    // It closed its output: its end is a moment away.
    auto const gone = Clock::now() + 2s;
    while (!sensor_->Ended() && Clock::now() < gone) std::this_thread::sleep_for(10ms);
    auto const status = sensor_->Ended();
    std::string const what = status ? "ended before it listened (" + DescribeStatus(*status) + ")"
                                    : "did not say where it listens within 10 s";
    std::fprintf(stderr, "The fake sensor %s %s. It said:\n%s", arguments_.fakeSensor.c_str(), what.c_str(),
                 Tail(output).c_str());
    return false;
  }
  port_ = *port;
  std::printf("fake sensor: streaming %s lines/s, %zu lines a frame, on 127.0.0.1:%d once started\n",
              arguments_.rateText.c_str(), LINES_PER_FRAME, port_);
  return true;
}

bool Demo::StartNode() {
  int const logFd = open(nodeLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::fprintf(stderr, "Cannot write the node's log %s: %s\n", nodeLog_.c_str(), std::strerror(errno));
    return false;
  }
  node_.emplace(std::vector<std::string>{arguments_.lidarNode, "--ros-args", "-p", "sensor_ip:=127.0.0.1", "-p",
                                         "sensor_port:=" + std::to_string(port_)},
                logFd);
  close(logFd);
  if (!node_->Started()) {
    std::fprintf(stderr, "The lidar node did not start: %s: %s\n", arguments_.lidarNode.c_str(),
                 node_->Error().c_str());
    return false;
  }
  std::printf("lidar node: started, its log goes to %s\n", nodeLog_.c_str());
  return true;
}

void Demo::ShowNodeLog(char const* why) {
  std::fprintf(stderr, "%s The end of its log (%s):\n%s", why, nodeLog_.c_str(), Tail(ReadAll(nodeLog_)).c_str());
}

bool Demo::WaitForNode(rclcpp::Client<lifecycle_msgs::srv::ChangeState>& changeState) {
  auto const deadline = Clock::now() + 15s;
  while (!changeState.wait_for_service(100ms)) {
    if (interrupted) return false;
    if (auto const status = node_->Ended()) {
      ShowNodeLog(("The lidar node ended at start (" + DescribeStatus(*status) + ").").c_str());
      return false;
    }
    if (Clock::now() > deadline) {
      ShowNodeLog("The lidar node offered no lifecycle services within 15 s.");
      return false;
    }
  }
  return true;
}

bool Demo::ChangeState(rclcpp::Client<lifecycle_msgs::srv::ChangeState>& client, uint8_t transition,
                       char const* what) {
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = transition;
  // The answer is taken in the callback, on the executor's thread, and handed over
  // here: the future rclcpp keeps is set inside librclcpp.
  struct Answer {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<bool> success;
  };
  auto answer = std::make_shared<Answer>();
  client.async_send_request(request,
                            [answer](rclcpp::Client<lifecycle_msgs::srv::ChangeState>::SharedFuture future) {
                              bool const success = future.get()->success;
                              std::lock_guard<std::mutex> lock(answer->mutex);
                              answer->success = success;
                              answer->arrived.notify_all();
                            });
  std::unique_lock<std::mutex> lock(answer->mutex);
  // Activation waits up to 5 s for the sensor.
  if (!answer->arrived.wait_for(lock, 15s, [&] { return answer->success.has_value(); })) {
    ShowNodeLog((std::string("The lidar node did not answer the ") + what + " request within 15 s.").c_str());
    return false;
  }
  if (!*answer->success) {
    ShowNodeLog((std::string("The lidar node refused to ") + what + ".").c_str());
    return false;
  }
  std::printf("node: %s done\n", what);
  return true;
}

void Demo::WatchAndPrint() {
  std::printf("\n%5s %12s %12s %16s %16s\n", "time", "lines/s", "frames/s", "points per line", "lines per frame");
  size_t lastLines = 0;
  size_t lastFrames = 0;
  bool firstShown = false;
  auto next = Clock::now() + 1s;
  for (int second = 1; second <= arguments_.seconds && !interrupted;) {
    std::this_thread::sleep_for(std::min<Clock::duration>(50ms, std::max<Clock::duration>(next - Clock::now(), 0ms)));
    if (Clock::now() < next) continue;
    if (node_->Ended()) break;
    std::lock_guard<std::mutex> lock(seen_.mutex);
    if (!firstShown && seen_.firstLine) {
      auto const& stamp = seen_.firstLine->header.stamp;
      std::printf("first line: frame_id \"%s\", stamp %d.%09u s, %u points\n", seen_.firstLine->header.frame_id.c_str(),
                  stamp.sec, stamp.nanosec, seen_.firstLine->width);
      firstShown = true;
    }
    std::printf("%4ds %12zu %12zu %16.1f %16.1f\n", second, seen_.lines - lastLines, seen_.frames - lastFrames,
                seen_.lines ? double(seen_.linePoints) / double(seen_.lines) : 0.0,
                seen_.frames ? double(seen_.frameLines) / double(seen_.frames) : 0.0);
    std::fflush(stdout);
    lastLines = seen_.lines;
    lastFrames = seen_.frames;
    next += 1s;
    ++second;
  }
}

int Demo::Run() {
  std::printf("logs: %s\n", directory_.c_str());
  // A frame goes out when the first line of the next one arrives.
  double const secondsPerFrame = double(LINES_PER_FRAME + 1) / arguments_.rate;
  if (secondsPerFrame > arguments_.seconds) {
    std::printf("note: at %s lines/s the first frame takes %.1f s; in %d s none will complete\n",
                arguments_.rateText.c_str(), secondsPerFrame, arguments_.seconds);
  }
  if (!StartSensor() || !StartNode()) return interrupted ? 0 : 1;

  auto client = std::make_shared<rclcpp::Node>("pelno_lidar_demo");
  // Reliable, as the node publishes, and deep enough that a late wake-up of this
  // program's thread loses nothing.
  auto const qos = rclcpp::QoS(rclcpp::KeepLast(SUBSCRIBER_DEPTH)).reliable();
  auto lines = client->create_subscription<PointCloud2>(
      "/pelno_lidar_node/points_line", qos, [this](std::shared_ptr<PointCloud2 const> line) { seen_.AddLine(*line); });
  auto frames = client->create_subscription<PointCloud2>(
      "/pelno_lidar_node/points_frame", qos,
      [this](std::shared_ptr<PointCloud2 const> frame) { seen_.AddFrame(*frame); });
  auto changeState = client->create_client<lifecycle_msgs::srv::ChangeState>("/pelno_lidar_node/change_state");
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(client);
  std::atomic<bool> stopSpinning{false};
  std::thread spinner([&] {
    while (!stopSpinning) executor.spin_once(100ms);
  });
  struct Joiner {
    std::atomic<bool>& stop;
    rclcpp::Executor& executor;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      executor.cancel();
      thread.join();
    }
  } joiner{stopSpinning, executor, spinner};

  using lifecycle_msgs::msg::Transition;
  if (!WaitForNode(*changeState) || !ChangeState(*changeState, Transition::TRANSITION_CONFIGURE, "configure")) {
    return interrupted ? 0 : 1;
  }
  // The node publishes only to subscribers it knows of: lines sent before it has
  // found this program's would not count as lost.
  auto const matched = Clock::now() + 10s;
  while ((lines->get_publisher_count() == 0 || frames->get_publisher_count() == 0) && Clock::now() < matched &&
         !interrupted) {
    std::this_thread::sleep_for(10ms);
  }
  if (!ChangeState(*changeState, Transition::TRANSITION_ACTIVATE, "activate")) return interrupted ? 0 : 1;

  WatchAndPrint();
  return Finish();
}

int Demo::Finish() {
  std::printf("\nstopping: the lidar node first, then the fake sensor\n");
  // The subscriptions still take what the node sends until it has ended.
  int const nodeStatus = node_->Stop();
  int const sensorStatus = sensor_->Stop();
  close(sensorOutput_);
  bool const cleanEnds = WIFEXITED(nodeStatus) && WEXITSTATUS(nodeStatus) == 0 && WIFEXITED(sensorStatus) &&
                         WEXITSTATUS(sensorStatus) == 0;

  auto const losses = CountLosses(seen_);
  std::string const log = ReadAll(nodeLog_);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  std::printf("received %zu lines and %zu frames; lidar node ended with %s, fake sensor with %s\n", seen_.lines,
              seen_.frames, DescribeStatus(nodeStatus).c_str(), DescribeStatus(sensorStatus).c_str());
  if (!cleanEnds) ShowNodeLog("A program did not end cleanly.");
  if (interrupted) return 0;

  if (seen_.lines == 0) {
    ShowNodeLog("No line arrived.");
    return 1;
  }
  int result = cleanEnds ? 0 : 1;
  if (losses) {
    size_t const expected = losses->last - losses->first + 1;
    if (losses->missing == 0) {
      std::printf("no line lost: lines %zu to %zu of the stream all arrived\n", losses->first, losses->last);
    } else {
      std::printf("lost %zu of %zu lines (%.2f %%) between the first and the last that arrived\n", losses->missing,
                  expected, 100.0 * double(losses->missing) / double(expected));
      auto const sdk = SdkCounts(log);
      unsigned long const dropped = sdk && sdk->first > sdk->second ? sdk->first - sdk->second : 0;
      if (dropped > 0) {
        std::printf(
            "  the SDK dropped %lu of the %lu lines it received: its point-cloud ring (parameter\n"
            "  buffer_size) was full because the node took them more slowly than they came\n",
            dropped, sdk->first);
      }
      if (losses->missing > dropped) {
        std::printf(
            "  the node published lines this subscriber never got: DDS lost them on the way. The node keeps\n"
            "  only its last 10 messages for a reader that falls behind, and a busy machine or a small\n"
            "  socket receive buffer makes readers fall behind (see \"At high point rates\" in README.md)\n");
      }
    }
    if (losses->first > 0) {
      std::printf(
          "the first %zu lines of the stream came before the node's publishers were active or had found this\n"
          "subscriber: the node does not publish them\n",
          losses->first);
    }
  }
  if (seen_.foreignLines > 0) {
    std::printf("%zu lines carried stamps the fake sensor does not make: another node publishes on this topic\n",
                seen_.foreignLines);
  }
  if (seen_.frames == 0) {
    double const secondsPerFrame = double(LINES_PER_FRAME + 1) / arguments_.rate;
    std::printf(
        "no frame completed in %d s at %s lines/s: a frame holds %zu lines and goes out when the first line\n"
        "of the next one arrives, %.1f s at this rate; run longer or faster\n",
        arguments_.seconds, arguments_.rateText.c_str(), LINES_PER_FRAME, secondsPerFrame);
    // Too short a run shows no frame and is no failure; a long enough one is.
    if (secondsPerFrame * 1.5 < arguments_.seconds) result = 1;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // Lines in the order written, also when the output goes to a pipe beside standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage(stdout, argv[0]);
      return 0;
    }
  }
  Arguments arguments;
  if (auto const error = Parse(argc, argv, arguments)) {
    std::fprintf(stderr, "%s: %s\n\n", argv[0], error->c_str());
    PrintUsage(stderr, argv[0]);
    return 2;
  }

  // A fresh directory for this run's logs: the node's output, and the ROS 2 log
  // files of this program and of the node.
  char const* tmp = std::getenv("TMPDIR");
  std::string directory = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelno_lidar_demo.XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    std::fprintf(stderr, "%s: cannot make a temporary directory %s: %s\n", argv[0], directory.c_str(),
                 std::strerror(errno));
    return 1;
  }
  setenv("ROS_LOG_DIR", directory.c_str(), 1);

  // Our own handler: rclcpp's would shut the context down before the children are stopped.
  rclcpp::InitOptions options;
  rclcpp::init(0, nullptr, options, rclcpp::SignalHandlerOptions::None);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  int result = 1;
  {
    Demo demo(arguments, directory);
    result = demo.Run();
  }
  rclcpp::shutdown();
  return result;
}
