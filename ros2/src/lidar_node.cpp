#include "pelno_ros2/lidar_node.hpp"

#include <cinttypes>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

#include "device_supervisor.hpp"
#include "node_parameters.hpp"
#include "node_supervision.hpp"
#include "pelno/sdk/sensorFactory.h"
#include "pelno/sdk/sensorState.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/diagnostics.hpp"
#include "pelno_ros2/parameters.hpp"
#include "trigger_service.hpp"

namespace pelno_ros2 {

namespace {

using pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS;

constexpr size_t LINES_PER_FRAME = 56;
constexpr std::chrono::seconds HEALTH_PERIOD{1};
// How long a transition waits to say what the sensor did: well inside the second
// in which a lifecycle request must be answered.
constexpr std::chrono::milliseconds TRANSITION_WAIT{500};
// Going away: a sensor that answers at once is stopped, one that does not is left.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{600};
// A status request while idle: a sensor that does not answer it is taken for lost.
constexpr unsigned long PROBE_TIMEOUT_MS = 2000;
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
  return frame.width == line.width && frame.point_step == line.point_step && frame.is_bigendian == line.is_bigendian &&
         frame.fields == line.fields && frame.row_step == line.data.size();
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
      {"frame_id",
       rclcpp::ParameterValue(std::string("pelno_lidar")),
       "frame_id written into the header of every point cloud",
       std::nullopt,
       nullptr,
       {}},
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
      received_rate_(std::make_unique<RateMeter>()),
      line_rate_(std::make_unique<RateMeter>()),
      frame_rate_(std::make_unique<RateMeter>()) {
  // Declared here, not at configure: `ros2 param set` and `describe` work from the start.
  parameters_ = std::make_unique<ValidatedParameters>(*this, lidarParameters());
  DeviceOps ops;
  ops.build = [this](uint64_t client, bool quiet) { buildSensor(client, quiet); };
  ops.release = [this](Release why, bool streaming) { releaseSensor(why, streaming); };
  ops.stream = [this](bool stream) { return streamSensor(stream); };
  ops.probe = [this] {
    // While idle: a sensor whose software stopped answering is found by this.
    if (auto taken = sensor()) taken->GetErrors(PROBE_TIMEOUT_MS);
  };
  ops.reboot = [this] {
    if (auto taken = sensor()) taken->Reboot();
    setRunning(false);
    RCLCPP_WARN(get_logger(), "Sensor reboot requested");
  };
  ops.cancel = [this] {
    std::shared_ptr<pelno::sdk::SensorFactory> factory;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      factory = factory_;
    }
    if (factory) factory->Cancel();
  };
  ops.lost = [this](const std::string& why) {
    publishDiagnostic(utils::exceptionToDiagnostic(pelno::sdk::Exception(why, pelno::sdk::TCP_ERROR), sensorIp()));
  };
  ops.reconnected = [this](uint32_t attempts) {
    publishDiagnostic(makeHealthStatus(diagnostic_msgs::msg::DiagnosticStatus::OK, get_name(), sensorIp(),
                                       "reconnected",
                                       {{"address", address()}, {"reconnect attempts", std::to_string(attempts)}}));
  };
  supervisor_ = std::make_unique<DeviceSupervisor>(
      get_logger(), DeviceTexts{"sensor", "Sensor not initialized", "Failed to initialize sensor"},
      [this] { return address(); }, std::move(ops));
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node initialized");
}

PelnoLidarNode::~PelnoLidarNode() {
  RCLCPP_INFO(get_logger(), "Pelno Lidar Node shutting down");
  health_timer_.reset();
  // The sensor is stopped if it answers at once; its threads, which call back into
  // this node, end before this returns.
  supervisor_->shutdown(SHUTDOWN_GRACE);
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

std::string PelnoLidarNode::sensorIp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sensor_ip_;
}

std::shared_ptr<pelno::sdk::ISensor> PelnoLidarNode::sensor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sensor_;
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
    buffer_size_ = static_cast<int>(buffer_size);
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
  }

  setupParameterCallbacks();
  RCLCPP_INFO(get_logger(), "Configuration complete");
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::setupParameterCallbacks() {
  param_handler_ = std::make_shared<rclcpp::ParameterEventHandler>(this);
  // The values were checked when they were set; a change has the client rebuilt,
  // which streams only while the node is active.
  sensor_ip_cb_handle_ = param_handler_->add_parameter_callback("sensor_ip", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    RCLCPP_INFO(get_logger(), "Parameter sensor_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sensor_ip_ = value;
    }
    supervisor_->rebuild();
  });

  sensor_port_cb_handle_ = param_handler_->add_parameter_callback("sensor_port", [this](const rclcpp::Parameter& p) {
    const int port = static_cast<int>(p.as_int());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sensor_port_ = port;
    }
    RCLCPP_INFO(get_logger(), "Parameter sensor_port changed to: %d", port);
    supervisor_->rebuild();
  });

  buffer_size_cb_handle_ = param_handler_->add_parameter_callback("buffer_size", [this](const rclcpp::Parameter& p) {
    const int size = static_cast<int>(p.as_int());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      buffer_size_ = size;
    }
    RCLCPP_INFO(get_logger(), "Parameter buffer_size changed to: %d", size);
    supervisor_->rebuild();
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

void PelnoLidarNode::buildSensor(uint64_t client, bool quiet) {
  std::string sensor_ip;
  int sensor_port = 0;
  int buffer_size = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor_ip = sensor_ip_;
    sensor_port = sensor_port_;
    buffer_size = buffer_size_;
  }
  auto factory = std::make_shared<pelno::sdk::SensorFactory>();
  factory->SetPointCloudBufferSize(static_cast<unsigned long>(buffer_size));
  factory->SetPointCloudCallback(
      [this, client](std::unique_ptr<pelno::sdk::IPointCloud> cloud) { pointCloudCallback(client, std::move(cloud)); });
  factory->SetErrorCallback([this, client](const pelno::sdk::Exception& e) { errorCallback(client, e); });
  factory->SetAlertCallback(
      [this, client](pelno::sdk::Alert alert, std::optional<bool> state) { alertCallback(client, alert, state); });
  const std::string connecting = "Connecting to sensor at " + sensor_ip + ":" + std::to_string(sensor_port);
  if (quiet) {
    RCLCPP_DEBUG(get_logger(), "%s", connecting.c_str());
  } else {
    RCLCPP_INFO(get_logger(), "%s", connecting.c_str());
  }
  {
    // Reachable by a cancel while it connects.
    std::lock_guard<std::mutex> lock(mutex_);
    factory_ = factory;
  }
  std::shared_ptr<pelno::sdk::ISensor> sensor;
  try {
    sensor = factory->Build(sensor_ip, sensor_port);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    factory_.reset();
    throw;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sensor_ = std::move(sensor);
  running_ = false;
  fresh_ = true;
}

void PelnoLidarNode::releaseSensor(Release why, bool streaming) {
  std::shared_ptr<pelno::sdk::ISensor> sensor;
  std::shared_ptr<pelno::sdk::SensorFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sensor = std::move(sensor_);
    factory = std::move(factory_);
    running_ = false;
    if (why == Release::Lost) {
      // A frame the link's failure cut short is never published, and the next one only whole.
      frame_partial_ = true;
      frame_.reset();
      resync_ = true;
    }
  }
  if (sensor) stopBeforeRelease(*sensor, why, streaming, get_logger(), "sensor");
  // Its threads end before the release returns; what they report meanwhile is dropped.
  sensor.reset();
  factory.reset();
}

bool PelnoLidarNode::streamSensor(bool stream) {
  const auto sensor = this->sensor();
  if (!sensor) throw std::runtime_error("Sensor not initialized");
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fresh = std::exchange(fresh_, false);
  }
  const bool streams = sensor->GetCurrentState() == pelno::sdk::SensorState::Running;
  if (stream) {
    if (streams) {
      if (running()) return false;
      // One left streaming (released without a stop by a cleanup, a crashed node or
      // another client) refuses a start, and would stay silent until someone stopped
      // and started it by hand.
      RCLCPP_INFO(get_logger(), "Sensor found already streaming; taking it as running");
    } else {
      RCLCPP_INFO(get_logger(), "Starting sensor...");
      sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    }
    setRunning(true);
    RCLCPP_INFO(get_logger(), "Sensor initialized successfully");
    return true;
  }
  setRunning(false);
  // Inactive means silent: a sensor found streaming is stopped.
  if (streams) {
    RCLCPP_INFO(get_logger(), "Stopping sensor...");
    sensor->Stop(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
    RCLCPP_INFO(get_logger(), "Sensor stopped successfully");
  }
  if (fresh) RCLCPP_INFO(get_logger(), "Sensor initialized; it starts on activation");
  return streams;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  // Publishers first: the first lines may arrive as soon as the sensor starts.
  line_pub_->on_activate();
  frame_pub_->on_activate();
  diagnostics_pub_->on_activate();
  using std::chrono::steady_clock;
  received_rate_->read(lines_received_, steady_clock::now());
  line_rate_->read(lines_published_, steady_clock::now());
  frame_rate_->read(frames_published_, steady_clock::now());
  discards_seen_ = utils::sdkDiscardedPointClouds();
  supervisor_->activate();
  health_timer_ = create_wall_timer(HEALTH_PERIOD, [this] { publishHealth(); });
  // What the sensor said, when it says it at once; active all the same otherwise:
  // the sensor may come up later, and is sought until it does.
  const bool settled = supervisor_->settle(TRANSITION_WAIT);
  const auto report = supervisor_->report();
  if (report.phase == DeviceSupervisor::Phase::Streaming) {
    RCLCPP_INFO(get_logger(), "Sensor started successfully");
  } else if (!settled) {
    RCLCPP_WARN(get_logger(), "Activated while the sensor at %s has not answered yet; it starts once it does",
                address().c_str());
  } else {
    RCLCPP_WARN(get_logger(), "Activated without a running sensor; retrying until %s answers", address().c_str());
  }
  publishHealth();
  return CallbackReturn::SUCCESS;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  health_timer_.reset();
  // Nothing more is published from here on, whatever the sensor still sends.
  setRunning(false);
  supervisor_->deactivate();
  if (!supervisor_->settle(TRANSITION_WAIT)) {
    RCLCPP_WARN(get_logger(), "The sensor at %s has not confirmed its stop yet", address().c_str());
  }
  line_pub_->on_deactivate();
  frame_pub_->on_deactivate();
  diagnostics_pub_->on_deactivate();
  RCLCPP_INFO(get_logger(), "Deactivated");
  return CallbackReturn::SUCCESS;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_cleanup(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Cleaning up...");
  supervisor_->release();
  {
    // The publishers go at once: SDK threads of the client still being released
    // find them gone, or hold their own reference.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    line_pub_.reset();
    frame_pub_.reset();
    diagnostics_pub_.reset();
    frame_.reset();
    spare_frame_.reset();
    current_frame_number_ = 0;
    frame_partial_ = false;
    dropped_frame_.reset();
    resync_ = false;
    last_stamp_us_ = 0;
  }
  start_service_.reset();
  stop_service_.reset();
  reboot_service_.reset();
  sensor_ip_cb_handle_.reset();
  sensor_port_cb_handle_.reset();
  buffer_size_cb_handle_.reset();
  frame_id_cb_handle_.reset();
  param_handler_.reset();
  supervisor_->settle(TRANSITION_WAIT);
  RCLCPP_INFO(get_logger(), "Cleanup complete");
  return CallbackReturn::SUCCESS;
}

PelnoLidarNode::CallbackReturn PelnoLidarNode::on_shutdown(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Shutting down...");
  health_timer_.reset();
  setRunning(false);
  supervisor_->shutdown(SHUTDOWN_GRACE);
  return CallbackReturn::SUCCESS;
}

void PelnoLidarNode::publishHealth() {
  using diagnostic_msgs::msg::DiagnosticStatus;
  using Phase = DeviceSupervisor::Phase;
  if (!isActive(*this)) return;
  const auto now = std::chrono::steady_clock::now();
  const double received = received_rate_->read(lines_received_, now);
  const double lines = line_rate_->read(lines_published_, now);
  const double frames = frame_rate_->read(frames_published_, now);
  const uint64_t discarded_total = utils::sdkDiscardedPointClouds();
  const uint64_t discarded = discarded_total - discards_seen_;
  discards_seen_ = discarded_total;
  const auto report = supervisor_->report();

  auto [level, message] = healthOf(report, "no sensor", "no data");
  if (report.phase == Phase::Streaming && !report.silent_for) {
    std::shared_ptr<CloudPublisher> line_pub;
    std::shared_ptr<CloudPublisher> frame_pub;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      line_pub = line_pub_;
      frame_pub = frame_pub_;
    }
    // Nothing is published without a reader: that is no dead sensor.
    if (!hasSubscribers(line_pub.get()) && !hasSubscribers(frame_pub.get())) message = "streaming, no subscribers";
  }
  if (discarded > 0 && level == DiagnosticStatus::OK) {
    level = DiagnosticStatus::WARN;
    message += "; the SDK discarded point clouds (node too slow)";
  }
  publishDiagnostic(makeHealthStatus(level, get_name(), sensorIp(), std::move(message),
                                     {{"address", address()},
                                      {"lifecycle state", get_current_state().label()},
                                      {"lines/s received", formatRate(received)},
                                      {"lines/s", formatRate(lines)},
                                      {"frames/s", formatRate(frames)},
                                      {"point clouds discarded", std::to_string(discarded)},
                                      {"reconnect attempts", std::to_string(report.attempts)}}));
}

void PelnoLidarNode::handleStartService(const std::shared_ptr<rmw_request_id_t> header,
                                        const std::shared_ptr<Trigger::Request>) {
  supervisor_->command(DeviceSupervisor::Command::Start,
                       triggerReply(get_logger(), start_service_, header,
                                    {"Sensor started", "Sensor already running", "Sensor started via service"}));
}

void PelnoLidarNode::handleStopService(const std::shared_ptr<rmw_request_id_t> header,
                                       const std::shared_ptr<Trigger::Request>) {
  supervisor_->command(DeviceSupervisor::Command::Stop,
                       triggerReply(get_logger(), stop_service_, header,
                                    {"Sensor stopped", "Sensor already stopped", "Sensor stopped via service"}));
}

void PelnoLidarNode::handleRebootService(const std::shared_ptr<rmw_request_id_t> header,
                                         const std::shared_ptr<Trigger::Request>) {
  supervisor_->command(DeviceSupervisor::Command::Reboot,
                       triggerReply(get_logger(), reboot_service_, header, {"Sensor reboot command sent", "", ""}));
}

void PelnoLidarNode::pointCloudCallback(uint64_t client, std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
  RCLCPP_DEBUG(get_logger(), "Point cloud received");
  // A client the node has let go: what it still delivers is dropped.
  if (!cloud || client != supervisor_->currentClient()) return;
  supervisor_->dataArrived(client);
  ++lines_received_;
  std::string frame_id;
  std::shared_ptr<CloudPublisher> line_pub;
  std::shared_ptr<CloudPublisher> frame_pub;
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
    const uint64_t stamp_us = lineStampUs(meta);
    const bool lines_read = hasSubscribers(line_pub.get());
    const bool frames_read = hasSubscribers(frame_pub.get());
    std::unique_ptr<PointCloud2> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished = nextFrame(meta.frameNumber, meta.lineNumber, stamp_us);
      if (!frames_read) {
        // No reader would get this frame whole, even one joining before it ends.
        frame_partial_ = true;
        frame_.reset();
      }
    }
    if (frames_read) publishFrame(std::move(finished), frame_pub);
    if (!lines_read && !frames_read) return;

    // Outside the lock: the conversion reads the SDK's point cloud.
    auto line = utils::convertPointCloud(std::move(cloud), frame_id, stamp_us);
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

std::unique_ptr<sensor_msgs::msg::PointCloud2> PelnoLidarNode::nextFrame(uint32_t frame, uint32_t line,
                                                                         uint64_t stamp_us) {
  std::unique_ptr<PointCloud2> finished;
  // A restarted sensor's clock starts again: its lines belong to no frame before.
  const bool backwards = stamp_us != 0 && stamp_us < last_stamp_us_;
  if (backwards) {
    RCLCPP_WARN(get_logger(), "Sensor stamps went backwards from %" PRIu64 " to %" PRIu64 " us; starting a new frame",
                last_stamp_us_, stamp_us);
  }
  if (stamp_us != 0) last_stamp_us_ = stamp_us;
  if (frame != current_frame_number_ || backwards) {
    // A frame whose lines stopped coming before it ended (the clock jumped) is not whole.
    if (!frame_partial_ && !backwards) finished = std::move(frame_);
    frame_.reset();
    // After an outage a frame is whole only from its first line on.
    frame_partial_ = dropped_frame_ == frame || (resync_ && line != 0);
    resync_ = false;
    current_frame_number_ = frame;
  } else if (dropped_frame_ == frame) {
    frame_partial_ = true;
    frame_.reset();
  }
  return finished;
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

void PelnoLidarNode::publishFrame(std::unique_ptr<PointCloud2> frame,
                                  const std::shared_ptr<CloudPublisher>& publisher) {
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

void PelnoLidarNode::errorCallback(uint64_t client, const pelno::sdk::Exception& e) {
  // A client the node released itself: its closing link is no news.
  if (client != supervisor_->currentClient()) return;
  if (isLinkLoss(e)) {
    // The supervisor releases the client and seeks the sensor again; a loss it
    // expected (a reboot) or already knows is no ERROR.
    switch (supervisor_->linkLost(client, e.what())) {
      case DeviceSupervisor::LinkLoss::Stale: return;
      case DeviceSupervisor::LinkLoss::Expected:
        RCLCPP_INFO(get_logger(), "The sensor at %s dropped its link to reboot", address().c_str());
        return;
      case DeviceSupervisor::LinkLoss::News: break;
    }
    RCLCPP_ERROR(get_logger(), "Lost the sensor at %s: %s", address().c_str(), e.what());
  } else {
    RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  }
  publishDiagnostic(utils::exceptionToDiagnostic(e, sensorIp()));
}

void PelnoLidarNode::alertCallback(uint64_t client, pelno::sdk::Alert alert, std::optional<bool> state) {
  if (client != supervisor_->currentClient()) return;
  RCLCPP_WARN(get_logger(), "SDK Alert: code=%d, state=%s", static_cast<int>(alert),
              state ? (*state ? "raised" : "cleared") : "event");
  publishDiagnostic(utils::alertToDiagnostic(alert, state, sensorIp()));
}

}  // namespace pelno_ros2

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(pelno_ros2::PelnoLidarNode)
