#include "pelno_ros2/lidar_node.hpp"

#include <cinttypes>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "node_parameters.hpp"
#include "node_supervision.hpp"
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
constexpr std::chrono::milliseconds SUPERVISE_PERIOD{100};
constexpr std::chrono::seconds HEALTH_PERIOD{1};
// A line without its own time is stamped this far after its frame's time per line index.
constexpr uint64_t LINE_INTERVAL_US = 892;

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
bool fitsRows(const sensor_msgs::msg::PointCloud2& frame, const sensor_msgs::msg::PointCloud2& line) {
  return frame.width == line.width && frame.point_step == line.point_step &&
         frame.is_bigendian == line.is_bigendian && frame.fields == line.fields && frame.row_step == line.data.size();
}

// The link's own failures; everything else the error callback gets comes from the sensor.
bool isLinkLoss(const pelno::sdk::Exception& e) {
  return e.GetType() == pelno::sdk::UNSPECIFIED_ERROR || e.GetType() == pelno::sdk::TCP_ERROR;
}

std::vector<ParameterSpec> lidarParameters() {
  constexpr int64_t INT_MAX_VALUE = std::numeric_limits<int>::max();
  return {
      ipAddressParameter("sensor_ip", "10.10.100.11", "IPv4 address of the sensor (dotted quad)",
                         "Invalid sensor IP address"),
      {"sensor_port", rclcpp::ParameterValue(int64_t{4000}), "TCP port of the sensor", std::make_pair(1, 65535),
       nullptr, "Invalid sensor port"},
      {"frame_id", rclcpp::ParameterValue(std::string("pelno_lidar")),
       "frame_id written into the header of every point cloud", std::nullopt, nullptr, {}},
      // A point-cloud ring needs two slots to hold one point cloud; larger rings are
      // allocated at once, so an int's range is the limit.
      {"buffer_size", rclcpp::ParameterValue(int64_t{224}),
       "Slots of the SDK's point-cloud ring: scan lines held while the node is busy (one slot stays free)",
       std::make_pair(int64_t{2}, INT_MAX_VALUE), nullptr, "Invalid buffer size"},
  };
}

}  // namespace

PelnoLidarNode::PelnoLidarNode(const rclcpp::NodeOptions& options)
    : rclcpp_lifecycle::LifecycleNode("pelno_lidar_node", options, true),
      recovery_(std::make_unique<DeviceRecovery>()),
      line_rate_(std::make_unique<RateMeter>()),
      frame_rate_(std::make_unique<RateMeter>()) {
  // Declared here, not at configure: `ros2 param set` and `describe` work from the start.
  parameters_ = std::make_unique<ValidatedParameters>(*this, lidarParameters());
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node initialized");
}

PelnoLidarNode::~PelnoLidarNode() {
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node shutting down");
  supervise_timer_.reset();
  health_timer_.reset();
  stopSensor("shutdown");
  // Its threads, which call back into this node, end before this returns.
  releaseSensor();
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

std::string PelnoLidarNode::address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sensor_ip_ + ":" + std::to_string(sensor_port_);
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_configure(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Configuring...");
  utils::initializeSdkLogging(get_logger());

  // Every value given at start-up that was refused, and a name already taken, each on its own line.
  if (refuseConfigure(*this, *parameters_)) return CallbackReturn::FAILURE;

  const std::string sensor_ip = get_parameter("sensor_ip").as_string();
  const int64_t sensor_port = get_parameter("sensor_port").as_int();
  const std::string frame_id = get_parameter("frame_id").as_string();
  const int64_t buffer_size = get_parameter("buffer_size").as_int();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip_ = sensor_ip;
    sensor_port_ = static_cast<int>(sensor_port);
    frame_id_ = frame_id;
  }
  buffer_size_ = static_cast<int>(buffer_size);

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
  }

  setupParameterCallbacks();
  RCLCPP_INFO(get_logger(), "Configuration complete");
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::setupParameterCallbacks() {
  param_handler_ = std::make_shared<rclcpp::ParameterEventHandler>(this);
  // The values were checked when they were set; a change rebuilds the client, which
  // streams only while the node is active.
  const auto rebuild = [this] {
    recovery_->rebuild(isActive(*this),
                       [this](bool start, std::string& failure) { return reinitializeSensor(start, failure); });
  };

  sensor_ip_cb_handle_ = param_handler_->add_parameter_callback("sensor_ip", [this, rebuild](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    RCLCPP_INFO(get_logger(), "Parameter sensor_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sensor_ip_ = value;
    }
    rebuild();
  });

  sensor_port_cb_handle_ =
      param_handler_->add_parameter_callback("sensor_port", [this, rebuild](const rclcpp::Parameter& p) {
        const int port = static_cast<int>(p.as_int());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sensor_port_ = port;
        }
        RCLCPP_INFO(get_logger(), "Parameter sensor_port changed to: %d", port);
        rebuild();
      });

  buffer_size_cb_handle_ =
      param_handler_->add_parameter_callback("buffer_size", [this, rebuild](const rclcpp::Parameter& p) {
        buffer_size_ = static_cast<int>(p.as_int());
        RCLCPP_INFO(get_logger(), "Parameter buffer_size changed to: %d", buffer_size_);
        rebuild();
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

void PelnoLidarNode::releaseSensor() {
  if (sensor_token_) sensor_token_->live = false;
  sensor_token_.reset();
  // Its threads end before the release returns; what they report meanwhile is dropped.
  sensor_.reset();
  setRunning(false);
  link_lost_ = false;
}

void PelnoLidarNode::stopSensor(const char* context) {
  if (!sensor_ || !running()) return;
  if (link_lost_) {
    RCLCPP_WARN(get_logger(), "Sensor link is down; not waiting for it to stop (%s)", context);
    setRunning(false);
    return;
  }
  try {
    sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  } catch (const std::exception& e) {
    RCLCPP_WARN(get_logger(), "Failed to stop sensor (%s): %s", context, e.what());
  }
  setRunning(false);
}

bool PelnoLidarNode::reinitializeSensor(bool start, std::string& failure) {
  std::string sensor_ip;
  int sensor_port = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
    sensor_port = sensor_port_;
  }
  try {
    if (sensor_ && running() && !link_lost_) {
      RCLCPP_INFO(get_logger(), "Stopping sensor for reinitialization...");
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    }
    setRunning(false);
    // The old client's link closes from here on; that is no fault to report.
    if (sensor_token_) sensor_token_->live = false;
    link_lost_ = false;
    std::shared_ptr<pelno::sdk::ISensor> sensor;
    auto token = std::make_shared<ClientToken>();
    {
      pelno::sdk::SensorFactory factory;
      factory.SetPointCloudBufferSize(static_cast<unsigned long>(buffer_size_));
      factory.SetPointCloudCallback([this, token](std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
        pointCloudCallback(token, std::move(cloud));
      });
      factory.SetErrorCallback([this, token](const pelno::sdk::Exception& e) { errorCallback(token, e); });
      factory.SetAlertCallback([this, token](pelno::sdk::Alert alert, std::optional<bool> state) {
        alertCallback(token, alert, state);
      });

      // A reconnect attempt says this in its own line, at most every 10 s.
      logBuildStep(*recovery_, get_logger(),
                   "Connecting to sensor at " + sensor_ip + ":" + std::to_string(sensor_port));
      sensor = factory.Build(sensor_ip, sensor_port);
    }
    // The previous client goes here; its threads end before the release returns.
    sensor_ = std::move(sensor);
    sensor_token_ = std::move(token);
    recovery_->reached = true;

    if (start) {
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
    } else if (sensor_->GetCurrentState() == pelno::sdk::SensorState::Running) {
      // Inactive means silent: a sensor found streaming is stopped.
      sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    }
    RCLCPP_INFO(get_logger(), start ? "Sensor initialized successfully" : "Sensor initialized; it starts on activation");
    recovery_->last_failure.clear();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
    recovery_->last_failure = failure;
    logBuildFailure(*recovery_, get_logger(), "Failed to initialize sensor: " + failure);
    setRunning(false);
    return false;
  }
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  try {
    recovery_->activating();
    std::string failure;
    // Publishers first: the first lines may arrive as soon as the sensor starts.
    line_pub_->on_activate();
    frame_pub_->on_activate();
    diagnostics_pub_->on_activate();
    const bool started = reinitializeSensor(true, failure);
    using std::chrono::steady_clock;
    supervise_timer_ = create_wall_timer(SUPERVISE_PERIOD, [this] { supervise(); });
    health_timer_ = create_wall_timer(HEALTH_PERIOD, [this] { publishHealth(); });
    line_rate_->read(lines_published_, steady_clock::now());
    frame_rate_->read(frames_published_, steady_clock::now());
    discards_seen_ = utils::sdkDiscardedPointClouds();
    recovery_->built(started, true);
    if (started) {
      RCLCPP_INFO(get_logger(), "Sensor started successfully");
    } else {
      // Active all the same: the sensor may come up later, and is sought until it does.
      RCLCPP_WARN(get_logger(), "Activated without a running sensor; retrying until %s answers", address().c_str());
    }
    publishHealth();
    return CallbackReturn::SUCCESS;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to activate: %s", e.what());
    return CallbackReturn::FAILURE;
  }
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  supervise_timer_.reset();
  health_timer_.reset();
  recovery_->stop();
  try {
    if (sensor_ && running()) {
      RCLCPP_INFO(get_logger(), "Stopping sensor...");
      stopSensor("deactivate");
      RCLCPP_INFO(get_logger(), "Sensor stopped successfully");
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
  releaseSensor();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    line_pub_.reset();
    frame_pub_.reset();
    diagnostics_pub_.reset();
    frame_.reset();
    spare_frame_.reset();
    current_frame_number_ = 0;
    frame_partial_ = false;
    dropped_frame_.reset();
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
  supervise_timer_.reset();
  health_timer_.reset();
  recovery_->stop();
  stopSensor("shutdown");
  releaseSensor();
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::supervise() {
  if (!isActive(*this)) return;
  recovery_->tick(link_lost_ && sensor_, [this] { releaseSensor(); }, [this] { attemptReconnect(); });
}

void PelnoLidarNode::attemptReconnect() {
  const auto attempts = pelno_ros2::attemptReconnect(
      *recovery_, get_logger(), "sensor", address(), [this] { releaseSensor(); },
      [this](std::string& failure) { return reinitializeSensor(recovery_->want_streaming, failure); });
  if (!attempts) return;
  std::string sensor_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
  }
  publishDiagnostic(makeHealthStatus(diagnostic_msgs::msg::DiagnosticStatus::OK, get_name(), sensor_ip, "reconnected",
                                     {{"address", address()}, {"reconnect attempts", std::to_string(*attempts)}}));
}

void PelnoLidarNode::publishHealth() {
  using diagnostic_msgs::msg::DiagnosticStatus;
  if (!isActive(*this)) return;
  const auto now = std::chrono::steady_clock::now();
  const double lines = line_rate_->read(lines_published_, now);
  const double frames = frame_rate_->read(frames_published_, now);
  const uint64_t discarded_total = utils::sdkDiscardedPointClouds();
  const uint64_t discarded = discarded_total - discards_seen_;
  discards_seen_ = discarded_total;

  uint8_t level = DiagnosticStatus::OK;
  std::string message;
  if (recovery_->seeking()) {
    level = DiagnosticStatus::ERROR;
    message = recovery_->outage("no sensor");
  } else if (running()) {
    message = "streaming";
  } else {
    message = "stopped";
  }
  if (discarded > 0 && level == DiagnosticStatus::OK) {
    level = DiagnosticStatus::WARN;
    message += "; the SDK discarded point clouds (node too slow)";
  }
  std::string sensor_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
  }
  publishDiagnostic(makeHealthStatus(level, get_name(), sensor_ip, std::move(message),
                                     {{"address", address()},
                                      {"lifecycle state", get_current_state().label()},
                                      {"lines/s", formatRate(lines)},
                                      {"frames/s", formatRate(frames)},
                                      {"point clouds discarded", std::to_string(discarded)},
                                      {"reconnect attempts", std::to_string(recovery_->attemptsInOutage())}}));
}

void PelnoLidarNode::handleStartService(const std::shared_ptr<Trigger::Request>,
                                        std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr, {"Sensor not initialized", "start", "sensor", "Sensor started"},
                *response, [this, &response] {
                  if (sensor_->GetCurrentState() == pelno::sdk::SensorState::Running && running()) {
                    response->message = "Sensor already running";
                    return false;
                  }
                  sensor_->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
                  setRunning(true);
                  recovery_->want_streaming = true;
                  RCLCPP_INFO(get_logger(), "Sensor started via service");
                  return true;
                });
}

void PelnoLidarNode::handleStopService(const std::shared_ptr<Trigger::Request>,
                                       std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr, {"Sensor not initialized", "stop", "sensor", "Sensor stopped"},
                *response, [this, &response] {
                  if (sensor_->GetCurrentState() == pelno::sdk::SensorState::Idle && !running()) {
                    response->message = "Sensor already stopped";
                    return false;
                  }
                  sensor_->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
                  setRunning(false);
                  recovery_->want_streaming = false;
                  RCLCPP_INFO(get_logger(), "Sensor stopped via service");
                  return true;
                });
}

void PelnoLidarNode::handleRebootService(const std::shared_ptr<Trigger::Request>,
                                         std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), sensor_ != nullptr,
                {"Sensor not initialized", "reboot", "sensor", "Sensor reboot command sent"}, *response, [this] {
                  sensor_->Reboot();
                  setRunning(false);
                  RCLCPP_WARN(get_logger(), "Sensor reboot requested");
                  return true;
                });
}

void PelnoLidarNode::pointCloudCallback(const Token& token, std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
  RCLCPP_DEBUG(get_logger(), "Point cloud received");
  if (!token->live) return;
  std::string frame_id;
  std::shared_ptr<CloudPublisher> line_pub;
  std::shared_ptr<CloudPublisher> frame_pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cloud) return;
    if (!running_) {
      // Its frame lacks this line: that frame is not published, whenever it ends.
      dropped_frame_ = cloud->GetMetaData().frameNumber;
      return;
    }
    frame_id = frame_id_;
    line_pub = line_pub_;
    frame_pub = frame_pub_;
  }
  try {
    const pelno::sdk::PointCloudMetaData meta = cloud->GetMetaData();
    const bool lines_read = hasSubscribers(line_pub.get());
    const bool frames_read = hasSubscribers(frame_pub.get());
    std::unique_ptr<PointCloud2> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (meta.frameNumber != current_frame_number_) {
        if (!frame_partial_) finished = std::move(frame_);
        frame_.reset();
        frame_partial_ = dropped_frame_ == meta.frameNumber;
        current_frame_number_ = meta.frameNumber;
      } else if (dropped_frame_ == meta.frameNumber) {
        frame_partial_ = true;
        frame_.reset();
      }
      if (!frames_read) {
        // No reader would get this frame whole, even one joining before it ends.
        frame_partial_ = true;
        frame_.reset();
      }
    }
    if (frames_read) publishFrame(std::move(finished), frame_pub);
    if (!lines_read && !frames_read) return;

    // Outside the lock: the conversion reads the SDK's point cloud.
    auto line = utils::convertPointCloud(std::move(cloud), frame_id, lineStampUs(meta));
    if (!line) return;
    if (frames_read) {
      // Copied into the frame before the line is handed over.
      publishFrame(collectRow(*line), frame_pub);
    }
    if (lines_read) {
      RCLCPP_DEBUG(get_logger(), "Publishing line point cloud %u.%u", static_cast<unsigned>(meta.frameNumber),
                   static_cast<unsigned>(meta.lineNumber));
      // Handed over owned: a reader in this process gets this very buffer.
      line_pub->publish(std::make_unique<PointCloud2>(std::move(*line)));
      ++lines_published_;
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error in point cloud callback: %s", e.what());
  }
}

std::unique_ptr<sensor_msgs::msg::PointCloud2> PelnoLidarNode::collectRow(const PointCloud2& line) {
  std::unique_ptr<PointCloud2> finished;
  std::lock_guard<std::mutex> lock(mutex_);
  if (frame_partial_) return finished;
  // A line unlike the frame's rows closes the frame so far and starts a new one.
  if (frame_ && !fitsRows(*frame_, line)) finished = std::move(frame_);
  if (!frame_) {
    const uint64_t row_step = uint64_t{line.width} * line.point_step;
    if (row_step > std::numeric_limits<uint32_t>::max() || row_step != line.data.size()) {
      throw std::runtime_error("Line does not fit the frame's rows");
    }
    frame_ = spare_frame_ ? std::move(spare_frame_) : std::make_unique<PointCloud2>();
    frame_->data.clear();
    frame_->header = line.header;
    frame_->width = line.width;
    frame_->fields = line.fields;
    frame_->is_bigendian = line.is_bigendian;
    frame_->point_step = line.point_step;
    frame_->is_dense = line.is_dense;
    frame_->height = 0;
    frame_->row_step = static_cast<uint32_t>(row_step);
    frame_->data.reserve(std::max(frame_rows_hint_, LINES_PER_FRAME) * row_step);
  }
  frame_->data.insert(frame_->data.end(), line.data.begin(), line.data.end());
  ++frame_->height;
  return finished;
}

void PelnoLidarNode::publishFrame(std::unique_ptr<PointCloud2> frame, const std::shared_ptr<CloudPublisher>& publisher) {
  if (!frame || frame->height == 0) return;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_rows_hint_ = frame->height;
    }
    RCLCPP_DEBUG(get_logger(), "Publishing aggregated frame %s with %u points from %u lines",
                 frame->header.frame_id.c_str(), static_cast<unsigned>(frame->height * frame->width),
                 static_cast<unsigned>(frame->height));
    if (publisher) {
      if (get_node_options().use_intra_process_comms()) {
        // Owned: a reader in this process gets this very frame.
        publisher->publish(std::move(frame));
      } else {
        // Serialised before publish returns, so the storage can take the next frame.
        publisher->publish(*frame);
        std::lock_guard<std::mutex> lock(mutex_);
        spare_frame_ = std::move(frame);
      }
      ++frames_published_;
    }
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error publishing aggregated frame: %s", e.what());
  }
}

void PelnoLidarNode::publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status) {
  sendDiagnostic(mutex_, diagnostics_pub_, now(), std::move(status));
}

void PelnoLidarNode::errorCallback(const Token& token, const pelno::sdk::Exception& e) {
  // A client the node released itself: its closing link is no news.
  if (!token->live) return;
  std::string sensor_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
  }
  if (isLinkLoss(e)) {
    // Picked up by the supervising timer on the executor, which rebuilds the client.
    const bool first = !link_lost_.exchange(true);
    if (!first) return;
    RCLCPP_ERROR(get_logger(), "Lost the sensor at %s: %s", address().c_str(), e.what());
  } else {
    RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  }
  publishDiagnostic(utils::exceptionToDiagnostic(e, sensor_ip));
}

void PelnoLidarNode::alertCallback(const Token& token, pelno::sdk::Alert alert, std::optional<bool> state) {
  if (!token->live) return;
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
