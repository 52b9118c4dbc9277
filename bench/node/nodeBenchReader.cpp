// The reading side of the node benchmark (nodeBench.cpp): subscribes to the lidar
// node's line and frame topics and counts what arrives and what is missing. With
// --with-node it also hosts pelno_ros2::PelnoLidarNode itself, composed with the
// reader in this process with intra-process communication and on one executor,
// as a component container would; the node is driven through its lifecycle
// services from outside all the same.
//
//   pelno_node_bench_reader [--with-node] [--topics line|frame|both] [--history N]
//                           [--lines-per-frame N] [--ros-args ...]
//
// The ROS arguments (namespace, the node's parameters) apply to every node of the
// process. Once it listens it writes "ready <the executor thread's id>" on standard
// output (SIGUSR1 ends it before that); on SIGUSR1 it writes one line there,
//   "counts <lines received> <lost> <publishers> <frames received> <lost> <partial> <publishers>",
// and everything else that it, the node or the SDK print goes to standard error.
// SIGINT or SIGTERM end it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "node/readerProcess.h"
#include "node/topicCounter.h"
#include "pelno_ros2/lidar_node.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

using pelno::bench::AnswerUntilEnd;
using pelno::bench::Spinning;
using pelno::bench::TopicCounter;

struct Options {
  bool withNode = false;
  bool lines = true;
  bool frames = true;
  size_t history = 10;
  size_t linesPerFrame = 64;
};

// Reads the options before "--ros-args"; rclcpp takes the rest.
Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc && std::string(argv[i]) != "--ros-args"; ++i) {
    std::string const name = argv[i];
    if (name == "--with-node") {
      options.withNode = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    std::string const value = argv[++i];
    if (name == "--topics") {
      if (value != "line" && value != "frame" && value != "both") throw std::invalid_argument("topics: line, frame or both");
      options.lines = value != "frame";
      options.frames = value != "line";
    } else if (name == "--history") {
      options.history = std::stoul(value);
    } else if (name == "--lines-per-frame") {
      options.linesPerFrame = std::stoul(value);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (options.history == 0 || options.linesPerFrame == 0) {
    throw std::invalid_argument("history and lines per frame must be positive");
  }
  return options;
}

void WriteCounts(FILE* replies, std::optional<TopicCounter> const& lines, std::optional<TopicCounter> const& frames) {
  auto const l = lines ? lines->Snapshot() : TopicCounter::Counts{};
  auto const f = frames ? frames->Snapshot() : TopicCounter::Counts{};
  std::fprintf(replies, "counts %llu %llu %zu %llu %llu %llu %zu\n", static_cast<unsigned long long>(l.received),
               static_cast<unsigned long long>(l.lost), lines ? lines->Publishers() : size_t{0},
               static_cast<unsigned long long>(f.received), static_cast<unsigned long long>(f.lost),
               static_cast<unsigned long long>(f.incomplete), frames ? frames->Publishers() : size_t{0});
  std::fflush(replies);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(argc, argv);
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\nusage: " << argv[0]
              << " [--with-node] [--topics line|frame|both] [--history N] [--lines-per-frame N] [--ros-args ...]\n";
    return 2;
  }
  return pelno::bench::ReaderMain(argc, argv, "pelno_node_bench_reader", [&](FILE* replies, sigset_t const& signals) {
    auto const nodeOptions = rclcpp::NodeOptions().use_intra_process_comms(options.withNode);
    std::shared_ptr<pelno_ros2::PelnoLidarNode> lidar;
    if (options.withNode) lidar = std::make_shared<pelno_ros2::PelnoLidarNode>(nodeOptions);
    auto reader = std::make_shared<rclcpp::Node>("pelno_node_bench_reader", nodeOptions);
    std::optional<TopicCounter> lines;
    std::optional<TopicCounter> frames;
    if (options.lines) {
      lines.emplace(*reader, "pelno_lidar_node/points_line", options.history, options.linesPerFrame, false);
    }
    if (options.frames) {
      frames.emplace(*reader, "pelno_lidar_node/points_frame", options.history, options.linesPerFrame, true);
    }

    rclcpp::executors::SingleThreadedExecutor executor;
    if (lidar) executor.add_node(lidar->get_node_base_interface());
    executor.add_node(reader);
    Spinning spinning(executor);
    std::fprintf(replies, "ready %d\n", static_cast<int>(spinning.ThreadId()));
    std::fflush(replies);
    AnswerUntilEnd(signals, [&] { WriteCounts(replies, lines, frames); });
  });
}
