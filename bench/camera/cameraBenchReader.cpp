// The ROS 2 side of the camera benchmark (cameraBench.cpp): brings pelno_camera_node
// to active through its lifecycle services, counts the images that reach a reader
// and adds up what the node's health says once a second. With --with-node it hosts
// pelno_ros2::PelnoCameraNode itself, composed with the reader in this process with
// intra-process communication and on one executor, as a component container would.
//
//   pelno_camera_bench_reader [--with-node] [--no-images] [--history N] [--ros-args ...]
//
// The ROS arguments (namespace, the node's parameters) apply to every node of the
// process. Once the node is active (and the reader matched with it) it writes
// "ready <the executor thread's id>" on standard output; on SIGUSR1 it writes
//   "counts <images received> <health statuses> <sum of images received/s>
//    <sum of images published/s> <sum of images dropped/s>"
// and everything else goes to standard error. SIGINT or SIGTERM end it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "lifecycle_msgs/msg/transition.hpp"
#include "lifecycle_msgs/srv/change_state.hpp"
#include "node/readerProcess.h"
#include "pelno_ros2/camera_node.hpp"
#include "rclcpp/rclcpp.hpp"
#include "sensor_msgs/msg/image.hpp"

namespace {

using namespace std::chrono_literals;
using pelno::bench::AnswerUntilEnd;
using pelno::bench::Spinning;

constexpr char const* NODE = "pelno_camera_node";

struct Options {
  bool withNode = false;
  bool images = true;
  size_t history = 10;
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc && std::string(argv[i]) != "--ros-args"; ++i) {
    std::string const name = argv[i];
    if (name == "--with-node") {
      options.withNode = true;
    } else if (name == "--no-images") {
      options.images = false;
    } else if (name == "--history" && i + 1 < argc) {
      options.history = std::stoul(argv[++i]);
    } else {
      throw std::invalid_argument("unknown option " + name);
    }
  }
  if (options.history == 0) throw std::invalid_argument("history must be positive");
  return options;
}

// What reaches the reader, and the node's health figures added up.
class Tally {
 public:
  void Image() { ++images_; }
  void Health(diagnostic_msgs::msg::DiagnosticStatus const& status) {
    if (status.name != std::string(NODE) + ": health") return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++statuses_;
    for (auto const& value : status.values) {
      if (value.key == "images received/s") received_ += std::stod(value.value);
      if (value.key == "images published/s") published_ += std::stod(value.value);
      if (value.key == "images dropped/s") dropped_ += std::stod(value.value);
    }
  }
  void Write(FILE* replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(replies, "counts %llu %llu %.1f %.1f %.1f\n", static_cast<unsigned long long>(images_.load()),
                 static_cast<unsigned long long>(statuses_), received_, published_, dropped_);
    std::fflush(replies);
  }

 private:
  std::atomic<uint64_t> images_{0};
  std::mutex mutex_;
  uint64_t statuses_ = 0;
  double received_ = 0;
  double published_ = 0;
  double dropped_ = 0;
};

// One lifecycle transition of the node through its change_state service.
void Transition(rclcpp::Node& client, uint8_t transition) {
  auto const service = client.create_client<lifecycle_msgs::srv::ChangeState>(std::string(NODE) + "/change_state");
  if (!service->wait_for_service(30s)) throw std::runtime_error("the node's lifecycle service does not answer");
  auto request = std::make_shared<lifecycle_msgs::srv::ChangeState::Request>();
  request->transition.id = transition;
  auto response = service->async_send_request(request);
  if (response.wait_for(30s) != std::future_status::ready || !response.get()->success) {
    throw std::runtime_error("lifecycle transition " + std::to_string(transition) + " failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = Parse(argc, argv);
  } catch (std::exception const& e) {
    std::cerr << e.what() << "\nusage: " << argv[0] << " [--with-node] [--no-images] [--history N] [--ros-args ...]\n";
    return 2;
  }
  return pelno::bench::ReaderMain(argc, argv, "pelno_camera_bench_reader", [&](FILE* replies, sigset_t const& signals) {
    auto const nodeOptions = rclcpp::NodeOptions().use_intra_process_comms(options.withNode);
    std::shared_ptr<pelno_ros2::PelnoCameraNode> camera;
    if (options.withNode) camera = std::make_shared<pelno_ros2::PelnoCameraNode>(nodeOptions);
    auto reader = std::make_shared<rclcpp::Node>("pelno_camera_bench_reader", nodeOptions);
    Tally tally;
    rclcpp::Subscription<sensor_msgs::msg::Image>::SharedPtr images;
    if (options.images) {
      images = reader->create_subscription<sensor_msgs::msg::Image>(
          std::string(NODE) + "/image_raw", rclcpp::QoS(rclcpp::KeepLast(options.history)).reliable(),
          [&tally](std::unique_ptr<sensor_msgs::msg::Image>) { tally.Image(); });
    }
    auto const health = reader->create_subscription<diagnostic_msgs::msg::DiagnosticArray>(
        std::string(NODE) + "/diagnostics", rclcpp::QoS(100).reliable(),
        [&tally](std::unique_ptr<diagnostic_msgs::msg::DiagnosticArray> array) {
          for (auto const& s : array->status) tally.Health(s);
        });

    rclcpp::executors::SingleThreadedExecutor executor;
    if (camera) executor.add_node(camera->get_node_base_interface());
    executor.add_node(reader);
    Spinning spinning(executor);
    Transition(*reader, lifecycle_msgs::msg::Transition::TRANSITION_CONFIGURE);
    Transition(*reader, lifecycle_msgs::msg::Transition::TRANSITION_ACTIVATE);
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    while (images && images->get_publisher_count() == 0) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no image publisher matched");
      std::this_thread::sleep_for(10ms);
    }
    std::fprintf(replies, "ready %d\n", static_cast<int>(spinning.ThreadId()));
    std::fflush(replies);
    AnswerUntilEnd(signals, [&] { tally.Write(replies); });
  });
}
