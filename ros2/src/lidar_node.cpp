#include "pelno_ros2/lidar_node.hpp"

#include <cinttypes>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "node_parameters.hpp"
#include "trigger_service.hpp"
#include "pelno/sdk/sensorFactory.h"
#include "pelno/sdk/sensorState.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/diagnostics.hpp"
#include "pelno_ros2/parameters.hpp"

namespace pelno_ros2 {

namespace {

using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;

constexpr size_t LINES_PER_FRAME = 56;
// A line without its own time is stamped this far after its frame's time per line index.
constexpr uint64_t LINE_INTERVAL_US = 892;

// The 64-bit parameter value is checked before it is cut to the node's int, so
// that 2^32 + 4000 is not taken for port 4000.
bool validPort(int64_t port) {
  return port >= std::numeric_limits<int>::min() && port <= std::numeric_limits<int>::max() &&
         utils::validatePort(static_cast<int>(port));
}

// A point-cloud ring needs two slots to hold one point cloud; larger rings are
// allocated at once, so an int's range is the limit.
bool validBufferSize(int64_t slots) { return slots >= 2 && slots <= std::numeric_limits<int>::max(); }

uint64_t lineStampUs(const pelno::sdk::PointCloudMetaData& meta) {
  if (meta.lineTimestampUs != 0) return meta.lineTimestampUs;
  if (meta.frameTimestampUs == 0) return 0;
  const uint64_t offset = uint64_t{meta.lineNumber} * LINE_INTERVAL_US;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return meta.frameTimestampUs > max - offset ? max : meta.frameTimestampUs + offset;
}

// Asked for every line: readers come and go at any time. Matched subscriptions
// count, in this process as in others, and intra-process ones besides.
bool hasSubscribers(const rclcpp::PublisherBase* publisher) {
  return publisher && publisher->get_subscription_count() + publisher->get_intra_process_subscription_count() > 0;
}

// Rows of one frame must be alike, or they would not fit its height x row_step data.
bool sameRows(const sensor_msgs::msg::PointCloud2& a, const sensor_msgs::msg::PointCloud2& b) {
  return a.width == b.width && a.point_step == b.point_step && a.is_bigendian == b.is_bigendian &&
         a.fields == b.fields && a.data.size() == b.data.size();
}

}  // namespace

PelnoLidarNode::PelnoLidarNode(const rclcpp::NodeOptions& options)
    : rclcpp_lifecycle::LifecycleNode("pelno_lidar_node", options, true) {
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node initialized");
}

PelnoLidarNode::~PelnoLidarNode() {
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node shutting down");
  if (sensor_) {
    try {
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    } catch (...) {
    }
  }
  // Its threads, which call back into this node, end before this returns.
  sensor_.reset();
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node destroyed");
}

bool PelnoLidarNode::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void PelnoLidarNode::setRunning(bool running) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = running;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_configure(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Configuring...");
  utils::initializeSdkLogging(get_logger());

  const std::string sensor_ip = declareOrRead(*this, "sensor_ip", std::string("10.10.100.11")).as_string();
  const int64_t sensor_port = declareOrRead(*this, "sensor_port", 4000).as_int();
  const std::string frame_id = declareOrRead(*this, "frame_id", std::string("pelno_lidar")).as_string();
  const int64_t buffer_size = declareOrRead(*this, "buffer_size", 224).as_int();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip_ = sensor_ip;
    frame_id_ = frame_id;
  }
  sensor_port_ = static_cast<int>(sensor_port);
  buffer_size_ = static_cast<int>(buffer_size);

  if (!utils::validateIpAddress(sensor_ip)) {
    RCLCPP_ERROR(get_logger(), "Invalid sensor IP address: %s", sensor_ip.c_str());
    return CallbackReturn::FAILURE;
  }
  if (!validPort(sensor_port)) {
    RCLCPP_ERROR(get_logger(), "Invalid sensor port: %" PRId64, sensor_port);
    return CallbackReturn::FAILURE;
  }
  if (!validBufferSize(buffer_size)) {
    RCLCPP_ERROR(get_logger(), "Invalid buffer size: %" PRId64, buffer_size);
    return CallbackReturn::FAILURE;
  }

  auto line_pub = create_publisher<PointCloud2>("~/points_line", rclcpp::QoS(10));
  auto frame_pub = create_publisher<PointCloud2>("~/points_frame", rclcpp::QoS(10));
  auto diagnostics_pub = create_publisher<diagnostic_msgs::msg::DiagnosticArray>("~/diagnostics", rclcpp::QoS(10));
  using std::placeholders::_1;
  using std::placeholders::_2;
  start_service_ =
      create_service<Trigger>("~/start_sensor", std::bind(&PelnoLidarNode::handleStartService, this, _1, _2));
  stop_service_ = create_service<Trigger>("~/stop_sensor", std::bind(&PelnoLidarNode::handleStopService, this, _1, _2));
  reboot_service_ =
      create_service<Trigger>("~/reboot_sensor", std::bind(&PelnoLidarNode::handleRebootService, this, _1, _2));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    line_pub_ = std::move(line_pub);
    frame_pub_ = std::move(frame_pub);
    diagnostics_pub_ = std::move(diagnostics_pub);
    lines_.reserve(LINES_PER_FRAME);
  }

  setupParameterCallbacks();
  RCLCPP_INFO(get_logger(), "Configuration complete");
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::setupParameterCallbacks() {
  param_handler_ = std::make_shared<rclcpp::ParameterEventHandler>(this);

  sensor_ip_cb_handle_ = param_handler_->add_parameter_callback("sensor_ip", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    if (!utils::validateIpAddress(value)) {
      RCLCPP_ERROR(get_logger(), "Invalid sensor IP address: %s", value.c_str());
      return;
    }
    RCLCPP_INFO(get_logger(), "Parameter sensor_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sensor_ip_ = value;
    }
    reinitializeSensor();
  });

  sensor_port_cb_handle_ = param_handler_->add_parameter_callback("sensor_port", [this](const rclcpp::Parameter& p) {
    const int64_t value = p.as_int();
    if (!validPort(value)) {
      RCLCPP_ERROR(get_logger(), "Invalid sensor port: %" PRId64, value);
      return;
    }
    sensor_port_ = static_cast<int>(value);
    RCLCPP_INFO(get_logger(), "Parameter sensor_port changed to: %d", sensor_port_);
    reinitializeSensor();
  });

  buffer_size_cb_handle_ = param_handler_->add_parameter_callback("buffer_size", [this](const rclcpp::Parameter& p) {
    const int64_t value = p.as_int();
    if (!validBufferSize(value)) {
      RCLCPP_ERROR(get_logger(), "Invalid buffer size: %" PRId64, value);
      return;
    }
    buffer_size_ = static_cast<int>(value);
    RCLCPP_INFO(get_logger(), "Parameter buffer_size changed to: %d", buffer_size_);
    reinitializeSensor();
  });

  frame_id_cb_handle_ = param_handler_->add_parameter_callback("frame_id", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_id_ = value;
    }
    RCLCPP_INFO(get_logger(), "Parameter frame_id changed to: %s", value.c_str());
  });
}

void PelnoLidarNode::reinitializeSensor() {
  try {
    if (sensor_ && running()) {
      RCLCPP_INFO(get_logger(), "Stopping sensor for reinitialization...");
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
      setRunning(false);
    }
    std::shared_ptr<pelno::sdk::ISensor> sensor;
    {
      pelno::sdk::SensorFactory factory;
      factory.SetPointCloudBufferSize(static_cast<unsigned long>(buffer_size_));
      factory.SetPointCloudCallback(
          [this](std::unique_ptr<pelno::sdk::IPointCloud> cloud) { pointCloudCallback(std::move(cloud)); });
      factory.SetErrorCallback([this](const pelno::sdk::Exception& e) { errorCallback(e); });
      factory.SetAlertCallback(
          [this](pelno::sdk::Alert alert, std::optional<bool> state) { alertCallback(alert, state); });

      RCLCPP_INFO(get_logger(), "Connecting to sensor at %s:%d", sensor_ip_.c_str(), sensor_port_);
      sensor = factory.Build(sensor_ip_, sensor_port_);
    }
    // The previous client goes here; its threads end before the release returns.
    sensor_ = std::move(sensor);

    // The build has read the sensor's state. One left streaming (released without a
    // stop by a cleanup, a crashed node or another client) refuses a start, and
    // would stay silent until someone stopped and started it by hand.
    if (sensor_->GetCurrentState() == pelno::sdk::SensorState::Running) {
      RCLCPP_INFO(get_logger(), "Sensor found already streaming; taking it as running");
    } else {
      RCLCPP_INFO(get_logger(), "Starting sensor...");
      sensor_->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    }
    setRunning(true);
    RCLCPP_INFO(get_logger(), "Sensor initialized successfully");
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to initialize sensor: %s", e.what());
    setRunning(false);
  }
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  try {
    reinitializeSensor();
    line_pub_->on_activate();
    frame_pub_->on_activate();
    diagnostics_pub_->on_activate();
    // Only a running sensor is reported as started; the failure was logged above.
    if (running()) {
      RCLCPP_INFO(get_logger(), "Sensor started successfully");
    } else {
      RCLCPP_WARN(get_logger(), "Activated without a running sensor");
    }
    return CallbackReturn::SUCCESS;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to activate: %s", e.what());
    return CallbackReturn::FAILURE;
  }
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  try {
    if (sensor_ && running()) {
      RCLCPP_INFO(get_logger(), "Stopping sensor...");
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
      RCLCPP_INFO(get_logger(), "Sensor stopped successfully");
      setRunning(false);
    }
    line_pub_->on_deactivate();
    frame_pub_->on_deactivate();
    diagnostics_pub_->on_deactivate();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error during deactivation: %s", e.what());
  }
  RCLCPP_INFO(get_logger(), "Deactivated");
  return CallbackReturn::SUCCESS;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_cleanup(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Cleaning up...");
  // First, so that no SDK thread calls back while the rest goes.
  sensor_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    line_pub_.reset();
    frame_pub_.reset();
    diagnostics_pub_.reset();
    lines_.clear();
    current_frame_number_ = 0;
    frame_partial_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(frame_mutex_);
    frame_ = PointCloud2();
  }
  start_service_.reset();
  stop_service_.reset();
  reboot_service_.reset();
  sensor_ip_cb_handle_.reset();
  sensor_port_cb_handle_.reset();
  buffer_size_cb_handle_.reset();
  frame_id_cb_handle_.reset();
  param_handler_.reset();
  RCLCPP_INFO(get_logger(), "Cleanup complete");
  return CallbackReturn::SUCCESS;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_shutdown(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Shutting down...");
  if (sensor_ && running()) {
    try {
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    } catch (...) {
    }
    setRunning(false);
  }
  sensor_.reset();
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::handleStartService(const std::shared_ptr<Trigger::Request>,
                                        std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr, {"Sensor not initialized", "start", "sensor", "Sensor started"},
                *response, [this] {
                  sensor_->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
                  setRunning(true);
                  RCLCPP_INFO(get_logger(), "Sensor started via service");
                });
}

void PelnoLidarNode::handleStopService(const std::shared_ptr<Trigger::Request>,
                                       std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr, {"Sensor not initialized", "stop", "sensor", "Sensor stopped"},
                *response, [this] {
                  sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
                  setRunning(false);
                  RCLCPP_INFO(get_logger(), "Sensor stopped via service");
                });
}

void PelnoLidarNode::handleRebootService(const std::shared_ptr<Trigger::Request>,
                                         std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr,
                {"Sensor not initialized", "reboot", "sensor", "Sensor reboot command sent"}, *response, [this] {
                  sensor_->Reboot();
                  setRunning(false);
                  RCLCPP_WARN(get_logger(), "Sensor reboot requested");
                });
}

void PelnoLidarNode::pointCloudCallback(std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
  RCLCPP_DEBUG(get_logger(), "Point cloud received");
  std::string frame_id;
  std::shared_ptr<CloudPublisher> line_pub;
  std::shared_ptr<CloudPublisher> frame_pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !cloud) return;
    frame_id = frame_id_;
    line_pub = line_pub_;
    frame_pub = frame_pub_;
  }
  try {
    const pelno::sdk::PointCloudMetaData meta = cloud->GetMetaData();
    const bool lines_read = hasSubscribers(line_pub.get());
    const bool frames_read = hasSubscribers(frame_pub.get());
    Lines finished;
    Lines dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (meta.frameNumber != current_frame_number_) {
        (frame_partial_ ? dropped : finished).swap(lines_);
        lines_.reserve(LINES_PER_FRAME);
        frame_partial_ = false;
        current_frame_number_ = meta.frameNumber;
      }
      if (!frames_read) {
        // No reader would get this frame whole, even one joining before it ends.
        frame_partial_ = true;
        if (!lines_.empty()) dropped.swap(lines_);
      }
    }
    if (frames_read) publishAggregatedFrame(finished, frame_pub);
    finished.clear();
    dropped.clear();
    if (!lines_read && !frames_read) return;

    // Outside the lock: the conversion reads the SDK's point cloud.
    auto line = utils::convertPointCloud(std::move(cloud), frame_id, lineStampUs(meta));
    if (!line) return;
    if (frames_read) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!frame_partial_) {
        // A line unlike the frame's first closes the frame so far and starts a new one.
        if (!lines_.empty() && !sameRows(*lines_.front(), *line)) {
          finished.swap(lines_);
          lines_.reserve(LINES_PER_FRAME);
        }
        lines_.push_back(line);
      }
    }
    publishAggregatedFrame(finished, frame_pub);
    if (lines_read) {
      RCLCPP_DEBUG(get_logger(), "Publishing line point cloud %u.%u", static_cast<unsigned>(meta.frameNumber),
                   static_cast<unsigned>(meta.lineNumber));
      line_pub->publish(*line);
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error in point cloud callback: %s", e.what());
  }
}

void PelnoLidarNode::publishAggregatedFrame(const Lines& lines, const std::shared_ptr<CloudPublisher>& publisher) {
  if (lines.empty()) return;
  try {
    const PointCloud2& first = *lines.front();
    std::lock_guard<std::mutex> lock(frame_mutex_);
    PointCloud2& frame = frame_;
    frame.header = first.header;
    frame.width = first.width;
    frame.fields = first.fields;
    frame.is_bigendian = first.is_bigendian;
    frame.point_step = first.point_step;
    frame.is_dense = first.is_dense;
    frame.height = static_cast<uint32_t>(lines.size());
    const uint64_t row_step = uint64_t{first.width} * first.point_step;
    if (row_step > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("Frame rows too long for a message");
    frame.row_step = static_cast<uint32_t>(row_step);
    // Every byte is written below; at the size of the previous frame this neither
    // allocates nor fills.
    frame.data.resize(lines.size() * row_step);
    uint8_t* row = frame.data.data();
    for (const auto& line : lines) {
      if (line->data.size() != row_step) throw std::runtime_error("Line does not fit the frame's rows");
      if (row_step != 0) std::memcpy(row, line->data.data(), row_step);
      row += row_step;
    }
    RCLCPP_DEBUG(get_logger(), "Publishing aggregated frame %s with %u points from %zu lines",
                 frame.header.frame_id.c_str(), static_cast<unsigned>(frame.height * frame.width), lines.size());
    if (publisher) publisher->publish(frame);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error publishing aggregated frame: %s", e.what());
  }
}

void PelnoLidarNode::publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status) {
  diagnostic_msgs::msg::DiagnosticArray diagnostics;
  diagnostics.header.stamp = now();
  diagnostics.status.push_back(std::move(status));
  decltype(diagnostics_pub_) diagnostics_pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    diagnostics_pub = diagnostics_pub_;
  }
  if (diagnostics_pub) diagnostics_pub->publish(diagnostics);
}

void PelnoLidarNode::errorCallback(const pelno::sdk::Exception& e) {
  RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  std::string sensor_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
  }
  publishDiagnostic(utils::exceptionToDiagnostic(e, sensor_ip));
}

void PelnoLidarNode::alertCallback(pelno::sdk::Alert alert, std::optional<bool> state) {
  RCLCPP_WARN(get_logger(), "SDK Alert: code=%d, state=%s", static_cast<int>(alert),
              state ? (*state ? "raised" : "cleared") : "event");
  std::string sensor_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
  }
  publishDiagnostic(utils::alertToDiagnostic(alert, state, sensor_ip));
}

}  // namespace pelno_ros2

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(pelno_ros2::PelnoLidarNode)
