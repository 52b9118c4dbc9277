// The lidar node as users run it: pelno_fake_sensor streams scan lines at a
// chosen rate, pelno_lidar_node (its own process) is brought to active through
// its lifecycle services, and optionally this program subscribes to its line and
// frame topics with the node's QoS. For each case it measures the node's CPU
// time and resident memory from /proc over a fixed window after a warm-up.
//
//   pelno_node_bench [--runs N] [--warm-up S] [--window S] [--rates M,...]
//                    [--subscribers none,line,frame,both,loop] [--points-per-line N]
//                    [--lines-per-frame N] [--point-type compact|extended]
//                    [--log-folder DIR] [--node LABEL=PROGRAM ...] [--history N]
//
// rates are in millions of points a second. --node runs the cases with another
// build of the node as well (e.g. one from before a change), under the same load.
// The subscriber "loop" runs no node: a plain blocking recv() loop on a thread of
// this program reads the fake sensor instead, at the same rate, and its CPU time
// is the yardstick the node's reads as a multiple of.
// --history deepens the subscriber's history (default 10, the node's own QoS).
// Runs go round all cases in turn, so that a change of the machine's load falls
// on every case alike; the medians of the runs close the output as a Markdown
// table. scripts/run-node-bench.sh builds and runs it with ROS 2 sourced and a
// domain of its own; the node's output goes to <log folder>/node-<run>-<case>.log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "node/childProcess.h"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"

namespace {

using pelno::bench::ChildProcess;
using pelno::bench::ProcessSample;
using sensor_msgs::msg::PointCloud2;
using Clock = std::chrono::steady_clock;

constexpr auto STARTUP_TIMEOUT = std::chrono::seconds(30);
// What the fake sensor program stamps its lines with (see its usage).
constexpr uint64_t FIRST_FRAME_US = 1'000'000;
constexpr uint64_t FRAME_INTERVAL_US = 100'000;
constexpr uint64_t LINE_INTERVAL_US = 1'000;

struct NodeProgram {
  std::string label;  // empty for the one built beside this program
  std::string program;
};

struct Settings {
  int runs = 3;
  double warmUpSeconds = 3;
  double windowSeconds = 10;
  std::vector<double> rates{2.56, 10.24};
  std::vector<std::string> subscribers{"none", "both"};
  size_t pointsPerLine = 1000;
  size_t linesPerFrame = 64;
  size_t history = 10;  // the subscriber's; the node publishes with a history of 10
  std::string pointType = "compact";
  std::filesystem::path logFolder = "node-bench-logs";
  std::vector<NodeProgram> nodes;

  uint64_t FrameIntervalUs() const { return std::max(FRAME_INTERVAL_US, linesPerFrame * LINE_INTERVAL_US); }
};

struct Case {
  double rate = 0;  // millions of points a second
  std::string subscriber;
  NodeProgram node;
  bool PlainLoop() const { return subscriber == "loop"; }
  std::string Name() const {
    std::ostringstream name;
    if (PlainLoop()) {
      name << rate << " Mpt/s, plain recv() loop";
      return name.str();
    }
    if (!node.label.empty()) name << node.label << ": ";
    name << rate << " Mpt/s, "
         << (subscriber == "none"   ? "no subscriber"
             : subscriber == "both" ? "subscriber on both"
                                    : subscriber + " subscriber");
    return name.str();
  }
};

struct Figures {
  double offered = 0;    // Mpt/s, streamed by the fake sensor in the window
  double published = 0;  // Mpt/s: offered x the share of lines the SDK handed to the node
  double cpuPercent = 0;
  double nsPerPoint = 0;
  double faultsPerSecond = 0;  // minor page faults of the node
  double linesReceived = 0;    // by the subscriber in the window
  double linesLost = 0;
  double framesReceived = 0;
  double framesLost = 0;
  double framesIncomplete = 0;
  double sdkReceived = 0;  // over the whole run
  double sdkLost = 0;
  double rssStartMiB = 0;
  double rssEndMiB = 0;
  std::string load;
};

std::vector<std::string> Split(std::string const& text) {
  std::vector<std::string> parts;
  std::istringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) parts.push_back(part);
  return parts;
}

Settings Parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    std::string const name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    std::string const value = argv[++i];
    if (name == "--runs") {
      settings.runs = std::stoi(value);
    } else if (name == "--warm-up") {
      settings.warmUpSeconds = std::stod(value);
    } else if (name == "--window") {
      settings.windowSeconds = std::stod(value);
    } else if (name == "--rates") {
      settings.rates.clear();
      for (auto const& rate : Split(value)) settings.rates.push_back(std::stod(rate));
    } else if (name == "--subscribers") {
      settings.subscribers = Split(value);
      for (auto const& s : settings.subscribers) {
        if (s != "none" && s != "line" && s != "frame" && s != "both" && s != "loop") {
          throw std::invalid_argument("subscribers: none, line, frame, both or loop");
        }
      }
    } else if (name == "--history") {
      settings.history = std::stoul(value);
    } else if (name == "--points-per-line") {
      settings.pointsPerLine = std::stoul(value);
    } else if (name == "--lines-per-frame") {
      settings.linesPerFrame = std::stoul(value);
    } else if (name == "--point-type") {
      settings.pointType = value;
    } else if (name == "--log-folder") {
      settings.logFolder = value;
    } else if (name == "--node") {
      auto const equals = value.find('=');
      if (equals == std::string::npos || equals == 0) throw std::invalid_argument("--node LABEL=PROGRAM");
      settings.nodes.push_back({value.substr(0, equals), value.substr(equals + 1)});
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (settings.nodes.empty()) settings.nodes.push_back({"", PELNO_LIDAR_NODE_PROGRAM});
  if (settings.runs < 1 || settings.windowSeconds <= 0 || settings.pointsPerLine == 0 || settings.history == 0) {
    throw std::invalid_argument("runs, window, points per line and history must be positive");
  }
  return settings;
}

// Counts what arrives on one topic and the gaps in the line indices its stamps give.
class TopicCounter {
 public:
  struct Counts {
    uint64_t received = 0;
    uint64_t lost = 0;
    uint64_t incomplete = 0;
  };

  TopicCounter(rclcpp::Node& node, std::string const& topic, Settings const& settings, bool frames)
      : settings_(settings), frames_(frames) {
    subscription_ = node.create_subscription<PointCloud2>(
        topic, rclcpp::QoS(settings.history), [this](std::shared_ptr<PointCloud2 const> message) { Count(*message); });
  }
  size_t Publishers() const { return subscription_->get_publisher_count(); }
  Counts Snapshot() const { return {received_.load(), lost_.load(), incomplete_.load()}; }

 private:
  void Count(PointCloud2 const& message) {
    uint64_t const us = uint64_t(message.header.stamp.sec) * 1'000'000 + message.header.stamp.nanosec / 1000;
    uint64_t const since = us - FIRST_FRAME_US;
    uint64_t const frame = since / settings_.FrameIntervalUs();
    uint64_t const line = since % settings_.FrameIntervalUs() / LINE_INTERVAL_US;
    int64_t const index = static_cast<int64_t>(frames_ ? frame : frame * settings_.linesPerFrame + line);
    if (last_ >= 0 && index > last_ + 1) lost_ += static_cast<uint64_t>(index - last_ - 1);
    last_ = std::max(last_, index);
    if (frames_ && message.height != settings_.linesPerFrame) ++incomplete_;
    ++received_;
  }

  Settings const& settings_;
  bool const frames_;
  rclcpp::Subscription<PointCloud2>::SharedPtr subscription_;
  int64_t last_ = -1;  // only the executor thread touches it
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> incomplete_{0};
};

// A node of this program with an executor spinning on its own thread.
class Spinner {
 public:
  explicit Spinner(std::string const& ns) : node_(std::make_shared<rclcpp::Node>("pelno_node_bench", ns)) {
    executor_.add_node(node_);
    // Not spin(): a cancel that comes before spin() starts would be lost.
    thread_ = std::thread([this] {
      while (!stop_) executor_.spin_once(std::chrono::milliseconds(100));
    });
  }
  ~Spinner() {
    stop_ = true;
    executor_.cancel();
    thread_.join();
  }
  rclcpp::Node& Node() { return *node_; }

 private:
  rclcpp::Node::SharedPtr node_;
  rclcpp::executors::SingleThreadedExecutor executor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ChangeState(rclcpp::Client<lifecycle_msgs::srv::ChangeState>& client, uint8_t id, char const* what) {
  if (!client.wait_for_service(STARTUP_TIMEOUT))
    throw std::runtime_error("no lifecycle service for " + std::string(what));
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = id;
  auto answer = client.async_send_request(request);
  if (answer.wait_for(STARTUP_TIMEOUT) != std::future_status::ready) {
    throw std::runtime_error(std::string(what) + ": no answer");
  }
  if (!answer.get()->success) throw std::runtime_error(std::string(what) + " failed");
}

// Asks the fake sensor how many lines it has written in full.
uint64_t StreamedLines(ChildProcess& sensor) {
  sensor.Signal(SIGUSR1);
  for (;;) {
    auto const line = sensor.ReadLine(std::chrono::seconds(10));
    if (!line) {
      auto const ended = sensor.Ended();
      throw std::runtime_error("the fake sensor does not say how many lines it streamed" +
                               (ended ? ": it has ended, " + *ended : std::string()));
    }
    unsigned long long count = 0;
    if (std::sscanf(line->c_str(), "streamed %llu lines", &count) == 1) return count;
  }
}

// The SDK's totals, logged when the node releases its sensor client.
void SdkTotals(std::filesystem::path const& log, Figures& figures) {
  std::ifstream file(log);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::smatch received;
  std::smatch reported;
  if (!std::regex_search(text, received, std::regex("Received ([0-9]+) point clouds in total")) ||
      !std::regex_search(text, reported, std::regex("Reported ([0-9]+) point clouds to the customer"))) {
    throw std::runtime_error("the node's log " + log.string() + " has no totals of the SDK");
  }
  figures.sdkReceived = std::stod(received[1]);
  figures.sdkLost = figures.sdkReceived - std::stod(reported[1]);
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The start command (message 0x4000, counter 0, one payload byte 0) with its
// checksums, as the SDK sends it: the fake sensor streams only while started.
constexpr std::array<uint8_t, 33> START_COMMAND{2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0x40, 0, 0, 1, 0, 0,
                                                0, 0x53, 0, 0xA6, 3, 3, 3, 3, 3, 3, 3, 3};

// What reading the socket costs: a thread in a blocking recv() loop, as the
// SDK's receive thread would be without anything of its own.
class PlainLoop {
 public:
  explicit PlainLoop(std::string const& port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::send(socket_, START_COMMAND.data(), START_COMMAND.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(START_COMMAND.size())) {
      if (socket_ >= 0) ::close(socket_);
      throw std::runtime_error("the plain loop cannot connect to the fake sensor");
    }
    thread_ = std::thread([this] {
      pthread_getcpuclockid(pthread_self(), &clock_);
      known_ = true;
      std::vector<char> buffer(1 << 20);
      while (::recv(socket_, buffer.data(), buffer.size(), 0) > 0) {
      }
    });
  }
  ~PlainLoop() {
    // Ends the blocking recv.
    ::shutdown(socket_, SHUT_RDWR);
    thread_.join();
    ::close(socket_);
  }
  PlainLoop(PlainLoop const&) = delete;
  PlainLoop& operator=(PlainLoop const&) = delete;

  double CpuSeconds() const {
    timespec now{};
    if (!known_ || clock_gettime(clock_, &now) != 0) throw std::runtime_error("no CPU clock of the plain loop");
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
  }

 private:
  int socket_ = -1;
  std::atomic<bool> known_{false};
  clockid_t clock_{};
  std::thread thread_;
};

Figures RunPlainLoop(Settings const& settings, ChildProcess& sensor, std::string const& port) {
  Figures figures;
  PlainLoop loop(port);
  Sleep(settings.warmUpSeconds);
  auto const streamedBefore = StreamedLines(sensor);
  double const cpuBefore = loop.CpuSeconds();
  auto const start = Clock::now();
  Sleep(settings.windowSeconds);
  auto const streamedAfter = StreamedLines(sensor);
  double const cpuAfter = loop.CpuSeconds();
  double const seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double const points = double(streamedAfter - streamedBefore) * double(settings.pointsPerLine);
  figures.offered = points / seconds / 1e6;
  figures.published = figures.offered;
  figures.cpuPercent = 100 * (cpuAfter - cpuBefore) / seconds;
  figures.nsPerPoint = points > 0 ? (cpuAfter - cpuBefore) * 1e9 / points : 0;
  return figures;
}

Figures RunCase(Settings const& settings, Case const& c, int run, int serial) {
  using lifecycle_msgs::msg::Transition;
  Figures figures;
  figures.load = pelno::bench::LoadAverage();
  double const linesPerSecond = c.rate * 1e6 / double(settings.pointsPerLine);

  ChildProcess sensor({PELNO_FAKE_SENSOR_PROGRAM, "0", std::to_string(linesPerSecond), "--points-per-line",
                       std::to_string(settings.pointsPerLine), "--lines-per-frame",
                       std::to_string(settings.linesPerFrame), "--point-type", settings.pointType});
  auto const listening = sensor.ReadLine(STARTUP_TIMEOUT);
  std::string const prefix = "listening on 127.0.0.1:";
  if (!listening || listening->rfind(prefix, 0) != 0) throw std::runtime_error("the fake sensor did not start");
  std::string const port = listening->substr(prefix.size());
  if (c.PlainLoop()) {
    Figures loop = RunPlainLoop(settings, sensor, port);
    loop.load = figures.load;
    sensor.Stop();
    return loop;
  }

  // A namespace per case: no answer from the node of an earlier case.
  std::string const ns = "/pelno_node_bench_" + std::to_string(getpid()) + "_" + std::to_string(serial);
  std::filesystem::path const log =
      settings.logFolder / ("node-" + std::to_string(run) + "-" + std::to_string(serial) + ".log");
  ChildProcess node(
      {c.node.program, "--ros-args", "-r", "__ns:=" + ns, "-p", "sensor_ip:=127.0.0.1", "-p", "sensor_port:=" + port},
      log.string());

  std::optional<TopicCounter> lines;
  std::optional<TopicCounter> frames;
  {
    Spinner spinner(ns);
    auto lifecycle =
        spinner.Node().create_client<lifecycle_msgs::srv::ChangeState>(ns + "/pelno_lidar_node/change_state");
    ChangeState(*lifecycle, Transition::TRANSITION_CONFIGURE, "configure");

    std::string const topics = ns + "/pelno_lidar_node/points_";
    if (c.subscriber == "line" || c.subscriber == "both") {
      lines.emplace(spinner.Node(), topics + "line", settings, false);
    }
    if (c.subscriber == "frame" || c.subscriber == "both") {
      frames.emplace(spinner.Node(), topics + "frame", settings, true);
    }
    auto const deadline = Clock::now() + STARTUP_TIMEOUT;
    while ((lines && lines->Publishers() == 0) || (frames && frames->Publishers() == 0)) {
      if (Clock::now() > deadline) throw std::runtime_error("the subscriber does not see the node's publishers");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ChangeState(*lifecycle, Transition::TRANSITION_ACTIVATE, "activate");
    Sleep(settings.warmUpSeconds);

    auto const streamedBefore = StreamedLines(sensor);
    ProcessSample const before = pelno::bench::SampleProcess(node.Pid());
    auto const linesBefore = lines ? lines->Snapshot() : TopicCounter::Counts{};
    auto const framesBefore = frames ? frames->Snapshot() : TopicCounter::Counts{};
    auto const start = Clock::now();
    Sleep(settings.windowSeconds);
    auto const streamedAfter = StreamedLines(sensor);
    ProcessSample const after = pelno::bench::SampleProcess(node.Pid());
    auto const linesAfter = lines ? lines->Snapshot() : TopicCounter::Counts{};
    auto const framesAfter = frames ? frames->Snapshot() : TopicCounter::Counts{};
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();

    double const points = double(streamedAfter - streamedBefore) * double(settings.pointsPerLine);
    figures.offered = points / seconds / 1e6;
    figures.cpuPercent = 100 * (after.cpuSeconds - before.cpuSeconds) / seconds;
    figures.nsPerPoint = points > 0 ? (after.cpuSeconds - before.cpuSeconds) * 1e9 / points : 0;
    figures.faultsPerSecond = double(after.minorFaults - before.minorFaults) / seconds;
    figures.rssStartMiB = before.rssKiB / 1024.0;
    figures.rssEndMiB = after.rssKiB / 1024.0;
    figures.linesReceived = double(linesAfter.received - linesBefore.received);
    figures.linesLost = double(linesAfter.lost - linesBefore.lost);
    figures.framesReceived = double(framesAfter.received - framesBefore.received);
    figures.framesLost = double(framesAfter.lost - framesBefore.lost);
    figures.framesIncomplete = double(framesAfter.incomplete - framesBefore.incomplete);

    // Cleanup releases the sensor client, whose totals go to the node's log.
    ChangeState(*lifecycle, Transition::TRANSITION_DEACTIVATE, "deactivate");
    ChangeState(*lifecycle, Transition::TRANSITION_CLEANUP, "cleanup");
    lines.reset();
    frames.reset();
  }
  node.Stop();
  sensor.Stop();
  SdkTotals(log, figures);
  figures.published =
      figures.sdkReceived > 0 ? figures.offered * (figures.sdkReceived - figures.sdkLost) / figures.sdkReceived : 0;
  return figures;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t const n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string Format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Row(Case const& c, std::vector<Figures> const& runs) {
  auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (auto const& figures : runs) values.push_back(figures.*field);
    return Median(values);
  };
  bool const line = c.subscriber == "line" || c.subscriber == "both";
  bool const frame = c.subscriber == "frame" || c.subscriber == "both";
  auto lossShare = [&](double Figures::*lost, double Figures::*received) {
    double const l = median(lost);
    double const r = median(received);
    return Format(l, 0) + " (" + Format(l + r > 0 ? 100 * l / (l + r) : 0, 2) + " %)";
  };
  std::string loads;
  for (auto const& figures : runs) loads += (loads.empty() ? "" : "; ") + figures.load;
  std::ostringstream row;
  row << "| " << c.Name() << " | " << Format(median(&Figures::offered), 3) << " | "
      << Format(median(&Figures::published), 3) << " | " << Format(median(&Figures::cpuPercent), 1) << " | "
      << Format(median(&Figures::nsPerPoint), 1) << " | " << Format(median(&Figures::faultsPerSecond), 0) << " | "
      << (line ? Format(median(&Figures::linesReceived), 0) : "-") << " | "
      << (line ? lossShare(&Figures::linesLost, &Figures::linesReceived) : "-") << " | "
      << (frame ? Format(median(&Figures::framesReceived), 0) : "-") << " | "
      << (frame ? lossShare(&Figures::framesLost, &Figures::framesReceived) + ", " +
                      Format(median(&Figures::framesIncomplete), 0) + " partial"
                : "-")
      << " | " << Format(median(&Figures::sdkLost), 0) << " / " << Format(median(&Figures::sdkReceived), 0) << " | "
      << Format(median(&Figures::rssStartMiB), 1) << " / " << Format(median(&Figures::rssEndMiB), 1) << " | " << loads
      << " |";
  return row.str();
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    settings = Parse(argc, argv);
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\nusage: " << argv[0]
              << " [--runs N] [--warm-up S] [--window S] [--rates M,...] [--subscribers none,line,frame,both,loop]"
                 " [--points-per-line N] [--lines-per-frame N] [--point-type compact|extended] [--log-folder DIR]"
                 " [--node LABEL=PROGRAM ...] [--history N]\n";
    return 2;
  }
  std::filesystem::create_directories(settings.logFolder);
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);

  std::vector<Case> cases;
  for (double rate : settings.rates) {
    for (auto const& subscriber : settings.subscribers) {
      if (subscriber == "loop") {
        cases.push_back({rate, subscriber, {}});
        continue;
      }
      for (auto const& node : settings.nodes) cases.push_back({rate, subscriber, node});
    }
  }
  std::vector<std::vector<Figures>> results(cases.size());
  int serial = 0;
  int status = 0;
  for (int run = 1; run <= settings.runs; ++run) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // One failed run of a case (the machine is shared) leaves the others standing.
      try {
        Figures const figures = RunCase(settings, cases[i], run, ++serial);
        results[i].push_back(figures);
        std::printf(
            "run %d, %s: offered %.3f Mpt/s, published %.3f Mpt/s, node CPU %.1f %% (%.1f ns/point, %.0f page "
            "faults/s), "
            "lines %.0f lost %.0f, frames %.0f lost %.0f partial %.0f, SDK lost %.0f of %.0f, "
            "RSS %.1f -> %.1f MiB, load %s\n",
            run, cases[i].Name().c_str(), figures.offered, figures.published, figures.cpuPercent, figures.nsPerPoint,
            figures.faultsPerSecond, figures.linesReceived, figures.linesLost, figures.framesReceived,
            figures.framesLost, figures.framesIncomplete, figures.sdkLost, figures.sdkReceived, figures.rssStartMiB,
            figures.rssEndMiB, figures.load.c_str());
      } catch (std::exception const& e) {
        std::printf("run %d, %s: failed: %s\n", run, cases[i].Name().c_str(), e.what());
        status = 1;
      }
      std::fflush(stdout);
    }
  }
  {
    std::printf(
        "\nMedians of the runs (%d asked; the last column has one load per run that succeeded), %zu points a "
        "line, %zu lines a frame, %s points, subscriber history %zu, %.0f s window after %.0f s:\n\n",
        settings.runs, settings.pointsPerLine, settings.linesPerFrame, settings.pointType.c_str(), settings.history,
        settings.windowSeconds, settings.warmUpSeconds);
    std::printf(
        "| case | offered Mpt/s | published Mpt/s | node CPU %% | ns/point | page faults/s | lines received | lines "
        "lost | "
        "frames received | frames lost | SDK lost / received | RSS start / end MiB | load (1, 5, 15 min) |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!results[i].empty()) std::printf("%s\n", Row(cases[i], results[i]).c_str());
    }
  }
  rclcpp::shutdown();
  return status;
}
