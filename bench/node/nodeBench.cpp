// The lidar node as users run it: pelno_fake_sensor streams scan lines at a
// chosen rate, pelno_lidar_node is brought to active through its lifecycle
// services, and optionally a reader (pelno_node_bench_reader) subscribes to its
// line and frame topics with the node's QoS: in a process of its own over DDS,
// with Cyclone's settings as they are or with the tuned ones of the README (a
// larger socket receive buffer and a deeper history), or composed with the node
// in one process with intra-process communication. For each case it measures the
// CPU time of the node's process (and of the reader's), its threads and its
// resident memory from /proc over a fixed window after a warm-up.
//
//   pelno_node_bench [--runs N] [--warm-up S] [--window S] [--rates M,...]
//                    [--subscribers none,line,frame,both,loop] [--placements dds,dds-tuned,composed]
//                    [--points-per-line N] [--lines-per-frame N] [--point-type compact|extended]
//                    [--log-folder DIR] [--node LABEL=PROGRAM[,READER] ...] [--history N]
//                    [--tuned-history N] [--tuned-receive-buffer SIZE]
//
// rates are in millions of points a second. --node runs the cases with another
// build of the node as well (e.g. one from before a change), under the same load;
// READER is that build's pelno_node_bench_reader, which the composed cases need
// (an empty PROGRAM is this build). With two builds or more, the first is the
// reference: every figure of the others is also given as a ratio to its figure
// in the same run. The subscriber "loop" runs no node: a plain blocking recv() loop
// on a thread of this program reads the fake sensor instead, at the same rate, and
// its CPU time is the yardstick the node's reads as a multiple of. --history is the
// reader's history (default 10, the node's own
// QoS); --tuned-history (default 100) and --tuned-receive-buffer (default 4MB,
// Cyclone's SocketReceiveBufferSize, given to the node and the reader) are the
// tuned settings. Runs go round all cases in turn, so that a change of the
// machine's load falls on every case alike; the medians of the runs close the
// output as Markdown tables. scripts/run-node-bench.sh builds and runs it with
// ROS 2 sourced and a domain of its own; the node's output goes to
// <log folder>/node-<run>-<case>.log, the reader's to reader-<run>-<case>.log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/frameBuilder.h"

namespace {

using pelno::bench::ChildProcess;
using pelno::bench::ProcessSample;
using pelno::bench::TaskCpu;
using Clock = std::chrono::steady_clock;

constexpr auto STARTUP_TIMEOUT = std::chrono::seconds(30);
// Threads below this share of a core are left out of a run's line.
constexpr double THREAD_SHOWN_PERCENT = 0.5;

struct NodeProgram {
  std::string label;  // empty for the one built beside this program
  std::string program;
  std::string reader;  // the same build's pelno_node_bench_reader: empty when not given
};

struct Settings {
  int runs = 3;
  double warmUpSeconds = 3;
  double windowSeconds = 10;
  std::vector<double> rates{2.56, 10.24};
  std::vector<std::string> subscribers{"none", "both"};
  std::vector<std::string> placements{"dds"};
  size_t pointsPerLine = 1000;
  size_t linesPerFrame = 64;
  size_t history = 10;  // the reader's; the node publishes with a history of 10
  size_t tunedHistory = 100;
  std::string tunedReceiveBuffer = "4MB";
  std::string pointType = "compact";
  std::filesystem::path logFolder = "node-bench-logs";
  std::vector<NodeProgram> nodes;
};

struct Case {
  double rate = 0;  // millions of points a second
  std::string subscriber;
  std::string placement;  // of the reader: dds, dds-tuned or composed; empty without one
  NodeProgram node;

  bool ReadsLines() const { return subscriber == "line" || subscriber == "both"; }
  bool ReadsFrames() const { return subscriber == "frame" || subscriber == "both"; }
  bool Composed() const { return placement == "composed"; }
  bool Tuned() const { return placement == "dds-tuned"; }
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
    if (Composed()) name << ", composed";
    if (placement == "dds") name << ", other process";
    if (Tuned()) name << ", other process, tuned DDS";
    return name.str();
  }
};

struct Figures {
  int run = 0;
  double offered = 0;    // Mpt/s, streamed by the fake sensor in the window
  double published = 0;  // Mpt/s: offered x the share of lines the SDK handed to the node
  double cpuPercent = 0;        // the node's process, the reader too when composed
  double readerCpuPercent = 0;  // a reader in a process of its own
  double nsPerPoint = 0;
  double faultsPerSecond = 0;  // minor page faults of the node
  double linesReceived = 0;    // by the reader in the window
  double linesLost = 0;
  double framesReceived = 0;
  double framesLost = 0;
  double framesIncomplete = 0;
  double sdkReceived = 0;  // over the whole run
  double sdkLost = 0;
  double rssStartMiB = 0;
  double rssEndMiB = 0;
  std::string threads;  // the node process's busiest threads, % of a core each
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
    } else if (name == "--placements") {
      settings.placements = Split(value);
      for (auto const& p : settings.placements) {
        if (p != "dds" && p != "dds-tuned" && p != "composed") {
          throw std::invalid_argument("placements: dds, dds-tuned or composed");
        }
      }
    } else if (name == "--history") {
      settings.history = std::stoul(value);
    } else if (name == "--tuned-history") {
      settings.tunedHistory = std::stoul(value);
    } else if (name == "--tuned-receive-buffer") {
      settings.tunedReceiveBuffer = value;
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
      if (equals == std::string::npos || equals == 0) throw std::invalid_argument("--node LABEL=PROGRAM[,READER]");
      auto const programs = value.substr(equals + 1);
      auto const comma = programs.find(',');
      NodeProgram node{value.substr(0, equals), programs.substr(0, comma),
                       comma == std::string::npos ? std::string() : programs.substr(comma + 1)};
      if (node.program.empty()) node = {node.label, PELNO_LIDAR_NODE_PROGRAM, PELNO_NODE_BENCH_READER_PROGRAM};
      settings.nodes.push_back(node);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (settings.nodes.empty()) settings.nodes.push_back({"", PELNO_LIDAR_NODE_PROGRAM, PELNO_NODE_BENCH_READER_PROGRAM});
  if (settings.runs < 1 || settings.windowSeconds <= 0 || settings.pointsPerLine == 0 || settings.history == 0 ||
      settings.tunedHistory == 0 || settings.linesPerFrame == 0) {
    throw std::invalid_argument("runs, window, points per line, lines per frame and histories must be positive");
  }
  if (std::find(settings.placements.begin(), settings.placements.end(), "composed") != settings.placements.end()) {
    for (auto const& node : settings.nodes) {
      if (node.reader.empty()) throw std::invalid_argument("composed: --node " + node.label + " names no READER");
    }
  }
  return settings;
}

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

// Signals a child and returns the first line of its answer that starts with `prefix`.
std::string Ask(ChildProcess& child, char const* who, std::string const& prefix) {
  child.Signal(SIGUSR1);
  for (;;) {
    auto const line = child.ReadLine(std::chrono::seconds(10));
    if (!line) {
      auto const ended = child.Ended();
      throw std::runtime_error(std::string(who) + " does not answer" + (ended ? ": it has ended, " + *ended : ""));
    }
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

// Asks the fake sensor how many lines it has written in full.
uint64_t StreamedLines(ChildProcess& sensor) {
  auto const count = Ask(sensor, "the fake sensor", "streamed ");
  return std::stoull(count);
}

struct ReaderCounts {
  unsigned long long lines = 0, linesLost = 0, linePublishers = 0;
  unsigned long long frames = 0, framesLost = 0, framesPartial = 0, framePublishers = 0;
};

ReaderCounts AskReader(ChildProcess& reader) {
  auto const answer = Ask(reader, "the reader", "counts ");
  ReaderCounts c;
  if (std::sscanf(answer.c_str(), "%llu %llu %llu %llu %llu %llu %llu", &c.lines, &c.linesLost, &c.linePublishers,
                  &c.frames, &c.framesLost, &c.framesPartial, &c.framePublishers) != 7) {
    throw std::runtime_error("the reader's answer is not understood: " + answer);
  }
  return c;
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

std::string Format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The threads that used CPU between two samples, busiest first, as "name/tid %"
// ("executor %" for the thread that spins the node's executor). Unnamed threads
// carry the name of the thread that started them.
std::string BusiestThreads(std::vector<TaskCpu> const& before, std::vector<TaskCpu> const& after,
                           pid_t executorTid, double seconds) {
  std::vector<std::pair<double, TaskCpu const*>> busiest;
  for (auto const& thread : after) {
    double start = 0;  // a thread that began in the window counts from zero
    for (auto const& earlier : before) {
      if (earlier.tid == thread.tid) start = earlier.cpuSeconds;
    }
    busiest.emplace_back(100 * (thread.cpuSeconds - start) / seconds, &thread);
  }
  std::sort(busiest.begin(), busiest.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
  std::string text;
  for (auto const& [percent, thread] : busiest) {
    if (percent < THREAD_SHOWN_PERCENT) break;
    std::string const name =
        thread->tid == executorTid ? "executor" : thread->name + "/" + std::to_string(thread->tid);
    text += (text.empty() ? "" : ", ") + name + " " + Format(percent, 1);
  }
  return text;
}

// The tuned settings the README gives for high rates: the receive buffer is
// appended to the Cyclone configuration in force (loopback.sh's), which keeps the rest.
std::string TunedDdsUri(Settings const& settings) {
  std::string const tuned = "<CycloneDDS><Domain><Internal><SocketReceiveBufferSize min=\"" +
                            settings.tunedReceiveBuffer + "\"/></Internal></Domain></CycloneDDS>";
  char const* current = std::getenv("CYCLONEDDS_URI");
  return current && *current ? std::string(current) + "," + tuned : tuned;
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The start command (one payload byte 0), as the SDK sends it: the fake sensor
// streams only while started.
constexpr uint32_t START_COMMAND = 0x4000;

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
    std::vector<uint8_t> const start = pelno::test::BuildFrame(START_COMMAND, 0, {0});
    if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 ||
        ::send(socket_, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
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
  figures.run = run;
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
  std::string const suffix = std::to_string(run) + "-" + std::to_string(serial) + ".log";
  std::filesystem::path const log = settings.logFolder / ("node-" + suffix);
  std::vector<std::string> const nodeArguments{"--ros-args", "-r", "__ns:=" + ns, "-p", "sensor_ip:=127.0.0.1",
                                               "-p", "sensor_port:=" + port};
  std::vector<std::string> environment;
  if (c.Tuned()) environment.push_back("CYCLONEDDS_URI=" + TunedDdsUri(settings));

  bool const readsLines = c.ReadsLines();
  bool const readsFrames = c.ReadsFrames();
  // Composed, the reader's process is the node's.
  std::optional<ChildProcess> node;
  if (!c.Composed()) {
    std::vector<std::string> arguments{c.node.program};
    arguments.insert(arguments.end(), nodeArguments.begin(), nodeArguments.end());
    node.emplace(arguments, ChildProcess::Output::Log, log.string(), environment);
  }
  std::optional<ChildProcess> reader;
  if (readsLines || readsFrames) {
    std::vector<std::string> arguments{c.Composed() ? c.node.reader : std::string(PELNO_NODE_BENCH_READER_PROGRAM)};
    if (c.Composed()) arguments.push_back("--with-node");
    arguments.insert(arguments.end(),
                     {"--topics", c.subscriber, "--history",
                      std::to_string(c.Tuned() ? settings.tunedHistory : settings.history), "--lines-per-frame",
                      std::to_string(settings.linesPerFrame)});
    if (c.Composed()) {
      arguments.insert(arguments.end(), nodeArguments.begin(), nodeArguments.end());
    } else {
      arguments.insert(arguments.end(), {"--ros-args", "-r", "__ns:=" + ns});
    }
    reader.emplace(arguments, ChildProcess::Output::ReadAndLog,
                   c.Composed() ? log.string() : (settings.logFolder / ("reader-" + suffix)).string(), environment);
  }
  // The node program spins its executor on its main thread.
  pid_t executorTid = c.Composed() ? 0 : node->Pid();
  if (reader) {
    // Until it says it is ready, SIGUSR1 would end it.
    auto const ready = reader->ReadLine(STARTUP_TIMEOUT);
    if (!ready || ready->rfind("ready ", 0) != 0) throw std::runtime_error("the reader did not start");
    if (c.Composed()) executorTid = static_cast<pid_t>(std::stol(ready->substr(6)));
  }
  pid_t const nodePid = c.Composed() ? reader->Pid() : node->Pid();

  {
    Spinner spinner(ns);
    auto lifecycle =
        spinner.Node().create_client<lifecycle_msgs::srv::ChangeState>(ns + "/pelno_lidar_node/change_state");
    ChangeState(*lifecycle, Transition::TRANSITION_CONFIGURE, "configure");

    // The reader's subscriptions must be matched before the first line, or its first
    // losses would be discovery's.
    auto const deadline = Clock::now() + STARTUP_TIMEOUT;
    while (reader) {
      auto const counts = AskReader(*reader);
      if ((!readsLines || counts.linePublishers > 0) && (!readsFrames || counts.framePublishers > 0)) break;
      if (Clock::now() > deadline) throw std::runtime_error("the reader does not see the node's publishers");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    ChangeState(*lifecycle, Transition::TRANSITION_ACTIVATE, "activate");
    Sleep(settings.warmUpSeconds);

    auto const streamedBefore = StreamedLines(sensor);
    ProcessSample const before = pelno::bench::SampleProcess(nodePid);
    auto const threadsBefore = pelno::bench::SampleThreads(nodePid);
    auto const readerBefore = node && reader ? pelno::bench::SampleProcess(reader->Pid()) : ProcessSample{};
    auto const countsBefore = reader ? AskReader(*reader) : ReaderCounts{};
    auto const start = Clock::now();
    Sleep(settings.windowSeconds);
    auto const streamedAfter = StreamedLines(sensor);
    ProcessSample const after = pelno::bench::SampleProcess(nodePid);
    auto const threadsAfter = pelno::bench::SampleThreads(nodePid);
    auto const readerAfter = node && reader ? pelno::bench::SampleProcess(reader->Pid()) : ProcessSample{};
    auto const countsAfter = reader ? AskReader(*reader) : ReaderCounts{};
    double const seconds = std::chrono::duration<double>(Clock::now() - start).count();

    double const points = double(streamedAfter - streamedBefore) * double(settings.pointsPerLine);
    figures.offered = points / seconds / 1e6;
    figures.cpuPercent = 100 * (after.cpuSeconds - before.cpuSeconds) / seconds;
    figures.readerCpuPercent = 100 * (readerAfter.cpuSeconds - readerBefore.cpuSeconds) / seconds;
    figures.nsPerPoint = points > 0 ? (after.cpuSeconds - before.cpuSeconds) * 1e9 / points : 0;
    figures.faultsPerSecond = double(after.minorFaults - before.minorFaults) / seconds;
    figures.rssStartMiB = before.rssKiB / 1024.0;
    figures.rssEndMiB = after.rssKiB / 1024.0;
    figures.threads = BusiestThreads(threadsBefore, threadsAfter, executorTid, seconds);
    figures.linesReceived = double(countsAfter.lines - countsBefore.lines);
    figures.linesLost = double(countsAfter.linesLost - countsBefore.linesLost);
    figures.framesReceived = double(countsAfter.frames - countsBefore.frames);
    figures.framesLost = double(countsAfter.framesLost - countsBefore.framesLost);
    figures.framesIncomplete = double(countsAfter.framesPartial - countsBefore.framesPartial);

    // Cleanup releases the sensor client, whose totals go to the node's log.
    ChangeState(*lifecycle, Transition::TRANSITION_DEACTIVATE, "deactivate");
    ChangeState(*lifecycle, Transition::TRANSITION_CLEANUP, "cleanup");
  }
  if (reader) reader->Stop();
  if (node) node->Stop();
  sensor.Stop();
  SdkTotals(log, figures);
  figures.published =
      figures.sdkReceived > 0 ? figures.offered * (figures.sdkReceived - figures.sdkLost) / figures.sdkReceived : 0;
  return figures;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t const n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double MedianOf(std::vector<Figures> const& runs, double Figures::*field) {
  std::vector<double> values;
  for (auto const& figures : runs) values.push_back(figures.*field);
  return Median(values);
}

std::string Row(Case const& c, std::vector<Figures> const& runs) {
  auto median = [&](double Figures::*field) { return MedianOf(runs, field); };
  auto lossShare = [&](double Figures::*lost, double Figures::*received) {
    double const l = median(lost);
    double const r = median(received);
    return Format(l, 0) + " (" + Format(l + r > 0 ? 100 * l / (l + r) : 0, 2) + " %)";
  };
  std::string loads;
  for (auto const& figures : runs) loads += (loads.empty() ? "" : "; ") + figures.load;
  bool const ownReader = !c.placement.empty() && !c.Composed();
  std::ostringstream row;
  row << "| " << c.Name() << " | " << Format(median(&Figures::offered), 3) << " | "
      << Format(median(&Figures::published), 3) << " | " << Format(median(&Figures::cpuPercent), 1) << " | "
      << (ownReader ? Format(median(&Figures::readerCpuPercent), 1) : "-") << " | "
      << Format(median(&Figures::nsPerPoint), 1) << " | " << Format(median(&Figures::faultsPerSecond), 0) << " | "
      << (c.ReadsLines() ? Format(median(&Figures::linesReceived), 0) : "-") << " | "
      << (c.ReadsLines() ? lossShare(&Figures::linesLost, &Figures::linesReceived) : "-") << " | "
      << (c.ReadsFrames() ? Format(median(&Figures::framesReceived), 0) : "-") << " | "
      << (c.ReadsFrames() ? lossShare(&Figures::framesLost, &Figures::framesReceived) + ", " +
                               Format(median(&Figures::framesIncomplete), 0) + " partial"
                         : "-")
      << " | " << Format(median(&Figures::sdkLost), 0) << " / " << Format(median(&Figures::sdkReceived), 0) << " | "
      << Format(median(&Figures::rssStartMiB), 1) << " / " << Format(median(&Figures::rssEndMiB), 1) << " | " << loads
      << " |";
  return row.str();
}

// The median over the runs both cases completed of figure / reference figure in
// the same run; "-" when no run had a reference figure above zero.
std::string RatioInSameRuns(std::vector<Figures> const& runs, std::vector<Figures> const& reference,
                            double Figures::*field) {
  std::vector<double> ratios;
  for (auto const& figures : runs) {
    for (auto const& ref : reference) {
      if (ref.run == figures.run && ref.*field > 0) ratios.push_back(figures.*field / (ref.*field));
    }
  }
  return ratios.empty() ? std::string("-") : Format(Median(ratios), 2);
}

// Figures of a case against the reference build in the same runs: the same case,
// and for a composed reader also the reference build with its reader over DDS.
std::string RatioRow(Case const& c, std::vector<Figures> const& runs, std::vector<Case> const& cases,
                     std::vector<std::vector<Figures>> const& results, NodeProgram const& reference) {
  auto find = [&](std::string const& placement) -> std::vector<Figures> const* {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].node.label == reference.label && cases[i].rate == c.rate &&
          cases[i].subscriber == c.subscriber && cases[i].placement == placement) {
        return &results[i];
      }
    }
    return nullptr;
  };
  std::vector<Figures> const none;
  auto const* same = find(c.placement);
  auto const* overDds = c.Composed() ? find("dds") : nullptr;
  auto lost = [&](double Figures::*field) {
    return Format(MedianOf(runs, field), 0) + " / " + (same ? Format(MedianOf(*same, field), 0) : "-") + " (" +
           RatioInSameRuns(runs, same ? *same : none, field) + ")";
  };
  bool const ownReader = !c.placement.empty() && !c.Composed();
  std::ostringstream row;
  row << "| " << c.Name() << " | " << Format(MedianOf(runs, &Figures::cpuPercent), 1) << " / "
      << (same ? Format(MedianOf(*same, &Figures::cpuPercent), 1) : "-") << " | "
      << RatioInSameRuns(runs, same ? *same : none, &Figures::cpuPercent) << " | "
      << (overDds ? RatioInSameRuns(runs, *overDds, &Figures::cpuPercent) : "-") << " | "
      << (ownReader ? RatioInSameRuns(runs, same ? *same : none, &Figures::readerCpuPercent) : "-") << " | "
      << (c.ReadsLines() ? lost(&Figures::linesLost) : "-") << " | "
      << (c.ReadsFrames() ? lost(&Figures::framesLost) : "-") << " | " << lost(&Figures::sdkLost) << " | "
      << RatioInSameRuns(runs, same ? *same : none, &Figures::rssEndMiB) << " |";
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
                 " [--placements dds,dds-tuned,composed] [--points-per-line N] [--lines-per-frame N]"
                 " [--point-type compact|extended] [--log-folder DIR] [--node LABEL=PROGRAM[,READER] ...]"
                 " [--history N] [--tuned-history N] [--tuned-receive-buffer SIZE]\n";
    return 2;
  }
  std::filesystem::create_directories(settings.logFolder);
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);

  std::vector<Case> cases;
  for (double rate : settings.rates) {
    for (auto const& subscriber : settings.subscribers) {
      if (subscriber == "loop") {
        cases.push_back({rate, subscriber, {}, {}});
        continue;
      }
      auto const placements = subscriber == "none" ? std::vector<std::string>{""} : settings.placements;
      for (auto const& placement : placements) {
        for (auto const& node : settings.nodes) cases.push_back({rate, subscriber, placement, node});
      }
    }
  }
  std::vector<std::vector<Figures>> results(cases.size());
  int serial = 0;
  int status = 0;
  for (int run = 1; run <= settings.runs; ++run) {
    std::printf("run %d begins, load %s\n", run, pelno::bench::LoadAverage().c_str());
    for (size_t i = 0; i < cases.size(); ++i) {
      // One failed run of a case (the machine is shared) leaves the others standing.
      try {
        Figures const figures = RunCase(settings, cases[i], run, ++serial);
        results[i].push_back(figures);
        std::printf(
            "run %d, %s: offered %.3f Mpt/s, published %.3f Mpt/s, node CPU %.1f %% (%.1f ns/point, %.0f page "
            "faults/s; %s), reader CPU %.1f %%, "
            "lines %.0f lost %.0f, frames %.0f lost %.0f partial %.0f, SDK lost %.0f of %.0f, "
            "RSS %.1f -> %.1f MiB, load %s\n",
            run, cases[i].Name().c_str(), figures.offered, figures.published, figures.cpuPercent, figures.nsPerPoint,
            figures.faultsPerSecond, figures.threads.c_str(), figures.readerCpuPercent, figures.linesReceived,
            figures.linesLost, figures.framesReceived, figures.framesLost, figures.framesIncomplete, figures.sdkLost,
            figures.sdkReceived, figures.rssStartMiB, figures.rssEndMiB, figures.load.c_str());
      } catch (std::exception const& e) {
        std::printf("run %d, %s: failed: %s\n", run, cases[i].Name().c_str(), e.what());
        status = 1;
      }
      std::fflush(stdout);
    }
  }
  std::printf(
      "\nMedians of the runs (%d asked; the last column has one load per run that succeeded), %zu points a "
      "line, %zu lines a frame, %s points, reader history %zu (tuned: %zu, receive buffer %s), %.0f s window "
      "after %.0f s:\n\n",
      settings.runs, settings.pointsPerLine, settings.linesPerFrame, settings.pointType.c_str(), settings.history,
      settings.tunedHistory, settings.tunedReceiveBuffer.c_str(), settings.windowSeconds, settings.warmUpSeconds);
  std::printf(
      "| case | offered Mpt/s | published Mpt/s | node CPU %% | reader CPU %% | ns/point | page faults/s | lines "
      "received | lines lost | frames received | frames lost | SDK lost / received | RSS start / end MiB | load "
      "(1, 5, 15 min) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!results[i].empty()) std::printf("%s\n", Row(cases[i], results[i]).c_str());
  }
  if (settings.nodes.size() > 1) {
    auto const& reference = settings.nodes.front();
    std::printf(
        "\nAgainst %s in the same runs (medians of the runs' ratios; lost: this build's median / %s's (median "
        "ratio)):\n\n",
        reference.label.c_str(), reference.label.c_str());
    std::printf(
        "| case | node CPU %% / %s's | node CPU ratio | composed: ratio to %s over DDS | reader CPU ratio | lines "
        "lost | frames lost | SDK lost | RSS end ratio |\n"
        "|---|---|---|---|---|---|---|---|---|\n",
        reference.label.c_str(), reference.label.c_str());
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].node.label == reference.label || results[i].empty()) continue;
      std::printf("%s\n", RatioRow(cases[i], results[i], cases, results, reference).c_str());
    }
  }
  rclcpp::shutdown();
  return status;
}
