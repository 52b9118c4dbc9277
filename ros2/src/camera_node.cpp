#include "pelno_ros2/camera_node.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "camera/camera.h"
#include "device_supervisor.hpp"
#include "node_parameters.hpp"
#include "node_supervision.hpp"
#include "pelno/sdk/camera.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/diagnostics.hpp"
#include "pelno_ros2/parameters.hpp"
#include "trigger_service.hpp"

namespace pelno_ros2 {

using pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS;

// The frames the cameras the node built received and dropped, added up over them,
// with the drops since the last health status by cause. Executor thread only.
struct FrameTally {
  // Adds what the camera counted since the last look; a camera built since counts from zero.
  void count(const pelno::camera::FrameCounts& counts) {
    if (counts.received < seen.received || counts.Dropped() < seen.Dropped()) seen = {};
    received += counts.received - seen.received;
    for (size_t i = 0; i < counts.dropped.size(); ++i) {
      const uint64_t frames = counts.dropped[i] - seen.dropped[i];
      since_status[i] += frames;
      dropped += frames;
    }
    seen = counts;
  }
  // "12 overwritten, 3 incomplete", or "" when none were dropped; starts the next status's count.
  std::string takeDrops() {
    std::string drops;
    for (size_t i = 0; i < since_status.size(); ++i) {
      if (since_status[i] == 0) continue;
      if (!drops.empty()) drops += ", ";
      drops += std::to_string(since_status[i]) + " " +
               pelno::camera::FrameDropCauseName(static_cast<pelno::camera::FrameDropCause>(i));
    }
    since_status = {};
    return drops;
  }

  pelno::camera::FrameCounts seen;
  uint64_t received = 0;
  uint64_t dropped = 0;
  pelno::camera::FrameDropCounts since_status{};
  RateMeter received_rate;
  RateMeter dropped_rate;
};

namespace {

constexpr std::chrono::seconds HEALTH_PERIOD{1};
// How long a transition waits to say what the camera did: well inside the second
// in which a lifecycle request must be answered.
constexpr std::chrono::milliseconds TRANSITION_WAIT{500};
// Going away: a camera that stops at once is stopped, one that does not is left.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{600};

// The camera driver's one report of a camera that is gone.
bool isCameraLoss(const pelno::sdk::Exception& e) { return e.GetType() == pelno::sdk::CONNECTION_FAILED; }

// What the camera side said, without the SDK's text for its code 0, which speaks of a
// sensor, an IP and a port: "No cameras found", "Camera lost: ...".
std::string cameraWords(const std::exception& e) {
  static const std::string EXTRA = " Extra information: ";
  const auto* sdk = dynamic_cast<const pelno::sdk::Exception*>(&e);
  const std::string text = e.what();
  const auto extra = text.find(EXTRA);
  if (!sdk || !isCameraLoss(*sdk) || extra == std::string::npos) return text;
  return text.substr(extra + EXTRA.size());
}

// A camera that stops sending images is taken for lost within 3 s (or 30 frame
// periods of a slow one), inside the time its heartbeat would take.
LivenessTimes cameraLiveness() {
  LivenessTimes times;
  times.silence_lost = std::chrono::milliseconds(2500);
  return times;
}

std::vector<ParameterSpec> cameraParameters() {
  constexpr int64_t INT_MAX_VALUE = std::numeric_limits<int>::max();
  return {
      ipAddressParameter("camera_ip", "10.10.100.12", "IPv4 address of the camera (dotted quad)",
                         "Invalid camera IP address"),
      {"frame_id",
       rclcpp::ParameterValue(std::string("pelno_camera")),
       "frame_id written into the header of every image and camera info",
       std::nullopt,
       nullptr,
       {}},
      // The same rule as the lidar's ring: at least two images may wait.
      {"buffer_size", rclcpp::ParameterValue(int64_t{5}),
       "Images the SDK queues for the node while it is busy; a full queue drops the newest image",
       std::make_pair(int64_t{2}, INT_MAX_VALUE), nullptr, "Invalid buffer size"},
      {"pixel_format",
       rclcpp::ParameterValue(std::string("RGB8")),
       "Format of the published images: BayerRG8, BayerRG12, BayerRG12packed, RGB8 or RGB12",
       std::nullopt,
       [](const rclcpp::Parameter& p) -> std::optional<std::string> {
         pelno::sdk::PixelFormat format = pelno::sdk::RGB8;
         if (utils::parsePixelFormatString(p.as_string(), format)) return std::nullopt;
         return pixelFormatRefusal(p.as_string());
       },
       {}},
      {"exposure_time_us", rclcpp::ParameterValue(int64_t{0}),
       "Fixed exposure time in microseconds; 0 leaves the camera's automatic exposure",
       std::make_pair(int64_t{0}, INT_MAX_VALUE), nullptr, "Invalid exposure time"},
  };
}

}  // namespace

PelnoCameraNode::PelnoCameraNode(const rclcpp::NodeOptions& options)
    : rclcpp_lifecycle::LifecycleNode("pelno_camera_node", options, true),
      image_rate_(std::make_unique<RateMeter>()),
      frame_tally_(std::make_unique<FrameTally>()) {
  // Declared here, not at configure: `ros2 param set` and `describe` work from the start.
  parameters_ = std::make_unique<ValidatedParameters>(*this, cameraParameters());
  DeviceOps ops;
  ops.build = [this](uint64_t client, bool quiet) { buildCamera(client, quiet); };
  ops.release = [this](Release why, bool streaming) { releaseCamera(why, streaming); };
  ops.stream = [this](bool stream) { return streamCamera(stream); };
  ops.lost = [this](const std::string& why) {
    publishDiagnostic(
        utils::exceptionToDiagnostic(pelno::sdk::Exception(why, pelno::sdk::CONNECTION_FAILED), cameraIp()));
  };
  ops.reconnected = [this](uint32_t attempts) {
    const std::string camera_ip = cameraIp();
    publishDiagnostic(makeHealthStatus(diagnostic_msgs::msg::DiagnosticStatus::OK, get_name(), camera_ip, "reconnected",
                                       {{"address", camera_ip}, {"reconnect attempts", std::to_string(attempts)}}));
  };
  supervisor_ = std::make_unique<DeviceSupervisor>(
      get_logger(), DeviceTexts{"camera", "Camera not initialized", "Failed to reinitialize camera", true},
      [this] { return cameraIp(); }, std::move(ops), cameraLiveness());
  RCLCPP_INFO(get_logger(), "Pelno Camera Node initialized");
}

PelnoCameraNode::~PelnoCameraNode() {
  RCLCPP_INFO(get_logger(), "Pelno Camera Node shutting down");
  health_timer_.reset();
  // Joins the camera's threads, which call back into this node.
  supervisor_->shutdown(SHUTDOWN_GRACE);
  RCLCPP_INFO(get_logger(), "Pelno Camera Node destroyed");
}

std::string PelnoCameraNode::cameraIp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera_ip_;
}

std::shared_ptr<pelno::camera::Camera> PelnoCameraNode::camera() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera_;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_configure(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Configuring...");
  utils::initializeSdkLogging(get_logger());

  // Every value given at start-up that was refused, and a name already taken, each on its own line.
  if (refuseConfigure(*this, *parameters_)) return CallbackReturn::FAILURE;

  const std::string camera_ip = get_parameter("camera_ip").as_string();
  const std::string frame_id = get_parameter("frame_id").as_string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buffer_size_ = static_cast<int>(get_parameter("buffer_size").as_int());
    pixel_format_ = get_parameter("pixel_format").as_string();
    exposure_time_us_ = static_cast<int>(get_parameter("exposure_time_us").as_int());
    utils::parsePixelFormatString(pixel_format_, pixel_format_enum_);
    camera_ip_ = camera_ip;
    frame_id_ = frame_id;
  }

  auto image_pub = create_publisher<sensor_msgs::msg::Image>("~/image_raw", rclcpp::QoS(10));
  auto camera_info_pub = create_publisher<sensor_msgs::msg::CameraInfo>("~/camera_info", rclcpp::QoS(10));
  auto diagnostics_pub = create_publisher<diagnostic_msgs::msg::DiagnosticArray>("~/diagnostics", rclcpp::QoS(10));
  using std::placeholders::_1;
  using std::placeholders::_2;
  start_service_ =
      create_service<Trigger>("~/start_camera", std::bind(&PelnoCameraNode::handleStartService, this, _1, _2));
  stop_service_ =
      create_service<Trigger>("~/stop_camera", std::bind(&PelnoCameraNode::handleStopService, this, _1, _2));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    image_pub_ = std::move(image_pub);
    camera_info_pub_ = std::move(camera_info_pub);
    diagnostics_pub_ = std::move(diagnostics_pub);
    camera_info_.header.frame_id = frame_id_;
    camera_info_.distortion_model = "plumb_bob";
  }

  setupParameterCallbacks();
  RCLCPP_INFO(get_logger(), "Configuration complete");
  return CallbackReturn::SUCCESS;
}

void PelnoCameraNode::setupParameterCallbacks() {
  param_handler_ = std::make_shared<rclcpp::ParameterEventHandler>(this);
  // The values were checked when they were set; a change has the camera rebuilt,
  // which streams only while the node is active.
  camera_ip_cb_handle_ = param_handler_->add_parameter_callback("camera_ip", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    RCLCPP_INFO(get_logger(), "Parameter camera_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      camera_ip_ = value;
    }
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

  pixel_format_cb_handle_ = param_handler_->add_parameter_callback("pixel_format", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    pelno::sdk::PixelFormat format = pelno::sdk::RGB8;
    if (!utils::parsePixelFormatString(value, format)) return;  // refused when it was set
    RCLCPP_INFO(get_logger(), "Parameter pixel_format changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pixel_format_ = value;
      pixel_format_enum_ = format;
    }
    supervisor_->rebuild();
  });

  frame_id_cb_handle_ = param_handler_->add_parameter_callback("frame_id", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_id_ = value;
      camera_info_.header.frame_id = value;
    }
    RCLCPP_INFO(get_logger(), "Parameter frame_id changed to: %s", value.c_str());
  });

  exposure_time_cb_handle_ =
      param_handler_->add_parameter_callback("exposure_time_us", [this](const rclcpp::Parameter& p) {
        const int exposure = static_cast<int>(p.as_int());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          exposure_time_us_ = exposure;
        }
        RCLCPP_INFO(get_logger(), "Parameter exposure_time_us changed to: %d", exposure);
        // A write to the camera: on the supervisor's thread, like every other.
        supervisor_->apply([this, exposure] {
          const auto camera = this->camera();
          if (!camera || !streaming_) return;
          try {
            camera->SetExposureTimeUs(static_cast<unsigned int>(exposure));
            RCLCPP_INFO(get_logger(), "Camera exposure set to %d us", exposure);
          } catch (const std::exception& e) {
            RCLCPP_ERROR(get_logger(), "Failed to set camera exposure: %s", e.what());
          }
        });
      });
}

void PelnoCameraNode::buildCamera(uint64_t client, bool quiet) {
  std::string camera_ip;
  int buffer_size = 0;
  int exposure = 0;
  pelno::sdk::PixelFormat format = pelno::sdk::RGB8;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ip = camera_ip_;
    buffer_size = buffer_size_;
    exposure = exposure_time_us_;
    format = pixel_format_enum_;
  }
  const std::string connecting = "Connecting to camera at " + camera_ip;
  if (quiet) {
    RCLCPP_DEBUG(get_logger(), "%s", connecting.c_str());
  } else {
    RCLCPP_INFO(get_logger(), "%s", connecting.c_str());
  }
  std::shared_ptr<pelno::camera::Camera> camera;
  try {
    camera = std::make_shared<pelno::camera::Camera>(camera_ip, static_cast<unsigned long>(buffer_size));
    camera->Initialize();
    camera->SetImageOutputFormat(format);
    camera->SetImageCallback(
        [this, client](std::unique_ptr<pelno::sdk::IImage> image) { imageCallback(client, std::move(image)); });
    camera->SetErrorCallback([this, client](const pelno::sdk::Exception& e) { errorCallback(client, e); });
    if (exposure > 0) {
      camera->SetExposureTimeUs(static_cast<unsigned int>(exposure));
      RCLCPP_INFO(get_logger(), "Set camera exposure to %d us", exposure);
    }
  } catch (const std::exception& e) {
    // Said as "Failed to reinitialize camera: No cameras found (camera at 10.10.100.12)".
    throw std::runtime_error(cameraWords(e));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  camera_ = std::move(camera);
  streaming_ = false;
  fresh_ = true;
}

void PelnoCameraNode::releaseCamera(Release why, bool streaming) {
  std::shared_ptr<pelno::camera::Camera> camera;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    camera = std::move(camera_);
    streaming_ = false;
  }
  if (camera) stopBeforeRelease(*camera, why, streaming, get_logger(), "camera");
  // Joins the camera's threads; what they report meanwhile is dropped.
  camera.reset();
}

bool PelnoCameraNode::streamCamera(bool stream) {
  const auto camera = this->camera();
  if (!camera) throw std::runtime_error("Camera not initialized");
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fresh = std::exchange(fresh_, false);
  }
  const bool streams = camera->IsStreaming();
  if (stream) {
    if (streams && streaming_) return false;
    RCLCPP_INFO(get_logger(), "Starting camera...");
    camera->Start(DEFAULT_CAMERA_TIMEOUT_MS);
    streaming_ = true;
    RCLCPP_INFO(get_logger(), "Camera reinitialized successfully");
    return true;
  }
  const bool was = streaming_.exchange(false);
  if (streams) camera->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
  if (fresh) RCLCPP_INFO(get_logger(), "Camera initialized; it starts on activation");
  return streams || was;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  // Publishers first: the first image may arrive as soon as the camera starts.
  image_pub_->on_activate();
  camera_info_pub_->on_activate();
  diagnostics_pub_->on_activate();
  // The rates count from here: what came before activation is not this second's.
  countFrames();
  frame_tally_->takeDrops();
  const auto now = std::chrono::steady_clock::now();
  image_rate_->read(images_published_, now);
  frame_tally_->received_rate.read(frame_tally_->received, now);
  frame_tally_->dropped_rate.read(frame_tally_->dropped, now);
  supervisor_->activate();
  health_timer_ = create_wall_timer(HEALTH_PERIOD, [this] { publishHealth(); });
  // What the camera did, when it does it at once; active all the same otherwise: the
  // camera may come up later, and is sought until it does.
  const bool settled = supervisor_->settle(TRANSITION_WAIT);
  if (supervisor_->report().phase == DeviceSupervisor::Phase::Streaming) {
    RCLCPP_INFO(get_logger(), "Camera started successfully");
  } else if (!settled) {
    RCLCPP_WARN(get_logger(), "Activated while the camera at %s has not answered yet; it starts once it does",
                cameraIp().c_str());
  } else {
    RCLCPP_WARN(get_logger(), "Activated without a streaming camera; retrying until %s answers", cameraIp().c_str());
  }
  publishHealth();
  return CallbackReturn::SUCCESS;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  health_timer_.reset();
  // Nothing more is published from here on, whatever the camera still sends.
  streaming_ = false;
  supervisor_->deactivate();
  if (!supervisor_->settle(TRANSITION_WAIT)) {
    RCLCPP_WARN(get_logger(), "The camera at %s has not confirmed its stop yet", cameraIp().c_str());
  }
  image_pub_->on_deactivate();
  camera_info_pub_->on_deactivate();
  diagnostics_pub_->on_deactivate();
  RCLCPP_INFO(get_logger(), "Deactivated");
  return CallbackReturn::SUCCESS;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_cleanup(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Cleaning up...");
  supervisor_->release();
  {
    // The publishers go at once: the threads of a camera still being released find
    // them gone, or hold their own reference.
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_ = false;
    image_pub_.reset();
    camera_info_pub_.reset();
    diagnostics_pub_.reset();
  }
  start_service_.reset();
  stop_service_.reset();
  camera_ip_cb_handle_.reset();
  buffer_size_cb_handle_.reset();
  pixel_format_cb_handle_.reset();
  frame_id_cb_handle_.reset();
  exposure_time_cb_handle_.reset();
  param_handler_.reset();
  supervisor_->settle(TRANSITION_WAIT);
  RCLCPP_INFO(get_logger(), "Cleanup complete");
  return CallbackReturn::SUCCESS;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_shutdown(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Shutting down...");
  health_timer_.reset();
  streaming_ = false;
  supervisor_->shutdown(SHUTDOWN_GRACE);
  return CallbackReturn::SUCCESS;
}

void PelnoCameraNode::publishHealth() {
  using diagnostic_msgs::msg::DiagnosticStatus;
  if (!isActive(*this)) return;
  countFrames();
  const auto now = std::chrono::steady_clock::now();
  const double published = image_rate_->read(images_published_, now);
  const double received = frame_tally_->received_rate.read(frame_tally_->received, now);
  const double dropped = frame_tally_->dropped_rate.read(frame_tally_->dropped, now);
  const std::string drops = frame_tally_->takeDrops();
  const auto report = supervisor_->report();
  auto [level, message] = healthOf(report, "no camera", "no images");
  // Drops matter while the camera is there; a lost one has its own error to say.
  if (!drops.empty() && level != DiagnosticStatus::ERROR) {
    level = DiagnosticStatus::WARN;
    message += "; camera frames dropped (" + drops + ")";
  }
  const std::string camera_ip = cameraIp();
  publishDiagnostic(makeHealthStatus(level, get_name(), camera_ip, std::move(message),
                                     {{"address", camera_ip},
                                      {"lifecycle state", get_current_state().label()},
                                      {"images received/s", formatRate(received)},
                                      {"images published/s", formatRate(published)},
                                      {"images dropped/s", formatRate(dropped)},
                                      {"images dropped", drops.empty() ? "0" : drops},
                                      {"reconnect attempts", std::to_string(report.attempts)}}));
}

void PelnoCameraNode::countFrames() {
  pelno::camera::FrameCounts counts;
  {
    // Read under the lock, not through a copy of the pointer: the executor must
    // never be the one to let the camera go, whose release joins its threads.
    std::lock_guard<std::mutex> lock(mutex_);
    if (camera_) counts = camera_->GetFrameCounts();
  }
  frame_tally_->count(counts);
}

void PelnoCameraNode::handleStartService(const std::shared_ptr<rmw_request_id_t> header,
                                         const std::shared_ptr<Trigger::Request>) {
  supervisor_->command(DeviceSupervisor::Command::Start,
                       triggerReply(get_logger(), start_service_, header,
                                    {"Camera started", "Camera already running", "Camera started via service"}));
}

void PelnoCameraNode::handleStopService(const std::shared_ptr<rmw_request_id_t> header,
                                        const std::shared_ptr<Trigger::Request>) {
  supervisor_->command(DeviceSupervisor::Command::Stop,
                       triggerReply(get_logger(), stop_service_, header,
                                    {"Camera stopped", "Camera already stopped", "Camera stopped via service"}));
}

void PelnoCameraNode::imageCallback(uint64_t client, std::unique_ptr<pelno::sdk::IImage> image) {
  RCLCPP_DEBUG(get_logger(), "Image received");
  // A camera the node has let go: what it still delivers is dropped.
  if (client != supervisor_->currentClient()) return;
  supervisor_->dataArrived(client);
  if (!streaming_) return;
  try {
    std::string frame_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_id = frame_id_;
    }
    // Outside the lock: the pixels move from the SDK's image into the message.
    auto message = std::make_unique<sensor_msgs::msg::Image>();
    utils::convertImageInto(*image, frame_id, *message);
    auto info = std::make_unique<sensor_msgs::msg::CameraInfo>();
    decltype(image_pub_) image_pub;
    decltype(camera_info_pub_) camera_info_pub;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      camera_info_.header.stamp = message->header.stamp;
      camera_info_.height = message->height;
      camera_info_.width = message->width;
      *info = camera_info_;
      image_pub = image_pub_;
      camera_info_pub = camera_info_pub_;
    }
    if (image_pub) {
      if (get_node_options().use_intra_process_comms()) {
        // Owned: a reader in this process gets this very buffer.
        image_pub->publish(std::move(message));
      } else {
        // Serialised before publish returns: the buffer then goes back to the camera for a later frame.
        image_pub->publish(*message);
        pelno::sdk::ReturnPixelBuffer(*image, std::move(message->data));
      }
      ++images_published_;
    }
    if (camera_info_pub) camera_info_pub->publish(std::move(info));
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error in image callback: %s", e.what());
  }
}

void PelnoCameraNode::publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status) {
  sendDiagnostic(mutex_, diagnostics_pub_, now(), std::move(status));
}

void PelnoCameraNode::errorCallback(uint64_t client, const pelno::sdk::Exception& e) {
  // A camera the node released itself: what it still reports is no news.
  if (client != supervisor_->currentClient()) return;
  const std::string camera_ip = cameraIp();
  if (isCameraLoss(e)) {
    // The supervisor releases the camera and seeks it again.
    const std::string words = cameraWords(e);
    if (supervisor_->linkLost(client, words) != DeviceSupervisor::LinkLoss::News) return;
    RCLCPP_ERROR(get_logger(), "Lost the camera at %s: %s", camera_ip.c_str(), words.c_str());
  } else {
    RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  }
  publishDiagnostic(utils::exceptionToDiagnostic(e, camera_ip));
}

}  // namespace pelno_ros2

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(pelno_ros2::PelnoCameraNode)
