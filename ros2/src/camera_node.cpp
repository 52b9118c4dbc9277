#include "pelno_ros2/camera_node.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <utility>

#include "camera/camera.h"
#include "node_parameters.hpp"
#include "node_supervision.hpp"
#include "pelno/sdk/camera.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/diagnostics.hpp"
#include "pelno_ros2/parameters.hpp"
#include "trigger_service.hpp"

namespace pelno_ros2 {

using pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS;

namespace {

constexpr std::chrono::milliseconds SUPERVISE_PERIOD{100};
constexpr std::chrono::seconds HEALTH_PERIOD{1};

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

std::vector<ParameterSpec> cameraParameters() {
  constexpr int64_t INT_MAX_VALUE = std::numeric_limits<int>::max();
  return {
      ipAddressParameter("camera_ip", "10.10.100.12", "IPv4 address of the camera (dotted quad)",
                         "Invalid camera IP address"),
      {"frame_id", rclcpp::ParameterValue(std::string("pelno_camera")),
       "frame_id written into the header of every image and camera info", std::nullopt, nullptr, {}},
      // The same rule as the lidar's ring: at least two images may wait.
      {"buffer_size", rclcpp::ParameterValue(int64_t{5}),
       "Images the SDK queues for the node while it is busy; a full queue drops the newest image",
       std::make_pair(int64_t{2}, INT_MAX_VALUE), nullptr, "Invalid buffer size"},
      {"pixel_format", rclcpp::ParameterValue(std::string("RGB8")),
       "Format of the published images: BayerRG8, BayerRG12, BayerRG12packed, RGB8 or RGB12", std::nullopt,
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
      recovery_(std::make_unique<DeviceRecovery>()),
      image_rate_(std::make_unique<RateMeter>()) {
  // Declared here, not at configure: `ros2 param set` and `describe` work from the start.
  parameters_ = std::make_unique<ValidatedParameters>(*this, cameraParameters());
  RCLCPP_INFO(get_logger(), "Pelno Camera Node initialized");
}

PelnoCameraNode::~PelnoCameraNode() {
  RCLCPP_INFO(get_logger(), "Pelno Camera Node shutting down");
  supervise_timer_.reset();
  health_timer_.reset();
  stopCamera("shutdown");
  // Joins the camera's threads, which call back into this node.
  releaseCamera();
  RCLCPP_INFO(get_logger(), "Pelno Camera Node destroyed");
}

std::string PelnoCameraNode::cameraIp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return camera_ip_;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_configure(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Configuring...");
  utils::initializeSdkLogging(get_logger());

  // Every value given at start-up that was refused, and a name already taken, each on its own line.
  if (refuseConfigure(*this, *parameters_)) return CallbackReturn::FAILURE;

  const std::string camera_ip = get_parameter("camera_ip").as_string();
  const std::string frame_id = get_parameter("frame_id").as_string();
  buffer_size_ = static_cast<int>(get_parameter("buffer_size").as_int());
  pixel_format_ = get_parameter("pixel_format").as_string();
  exposure_time_us_ = static_cast<int>(get_parameter("exposure_time_us").as_int());
  utils::parsePixelFormatString(pixel_format_, pixel_format_enum_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  stop_service_ = create_service<Trigger>("~/stop_camera", std::bind(&PelnoCameraNode::handleStopService, this, _1, _2));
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
  // The values were checked when they were set; a change rebuilds the camera, which
  // streams only while the node is active.
  const auto rebuild = [this] {
    recovery_->rebuild(isActive(*this),
                       [this](bool start, std::string& failure) { return reinitializeCamera(start, failure); });
  };

  camera_ip_cb_handle_ = param_handler_->add_parameter_callback("camera_ip", [this, rebuild](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    RCLCPP_INFO(get_logger(), "Parameter camera_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      camera_ip_ = value;
    }
    rebuild();
  });

  buffer_size_cb_handle_ =
      param_handler_->add_parameter_callback("buffer_size", [this, rebuild](const rclcpp::Parameter& p) {
        buffer_size_ = static_cast<int>(p.as_int());
        RCLCPP_INFO(get_logger(), "Parameter buffer_size changed to: %d", buffer_size_);
        rebuild();
      });

  pixel_format_cb_handle_ =
      param_handler_->add_parameter_callback("pixel_format", [this, rebuild](const rclcpp::Parameter& p) {
        const std::string value = p.as_string();
        pelno::sdk::PixelFormat format = pixel_format_enum_;
        if (!utils::parsePixelFormatString(value, format)) return;  // refused when it was set
        RCLCPP_INFO(get_logger(), "Parameter pixel_format changed to: %s", value.c_str());
        pixel_format_ = value;
        pixel_format_enum_ = format;
        rebuild();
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
        exposure_time_us_ = static_cast<int>(p.as_int());
        RCLCPP_INFO(get_logger(), "Parameter exposure_time_us changed to: %d", exposure_time_us_);
        if (!camera_ || !streaming_) return;
        try {
          camera_->SetExposureTimeUs(static_cast<unsigned int>(exposure_time_us_));
          RCLCPP_INFO(get_logger(), "Camera exposure set to %d us", exposure_time_us_);
        } catch (const std::exception& e) {
          RCLCPP_ERROR(get_logger(), "Failed to set camera exposure: %s", e.what());
        }
      });
}

void PelnoCameraNode::releaseCamera() {
  if (camera_token_) camera_token_->live = false;
  camera_token_.reset();
  // Joins the camera's threads; what they report meanwhile is dropped.
  camera_.reset();
  streaming_ = false;
  camera_lost_ = false;
}

void PelnoCameraNode::stopCamera(const char* context) {
  if (!camera_ || !streaming_) return;
  streaming_ = false;
  if (camera_lost_) {
    RCLCPP_WARN(get_logger(), "Camera is gone; not stopping its stream (%s)", context);
    return;
  }
  try {
    camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
  } catch (const std::exception& e) {
    RCLCPP_WARN(get_logger(), "Failed to stop camera (%s): %s", context, e.what());
  }
}

bool PelnoCameraNode::reinitializeCamera(bool start, std::string& failure) {
  const std::string camera_ip = cameraIp();
  try {
    if (camera_ && streaming_ && !camera_lost_) {
      RCLCPP_INFO(get_logger(), "Stopping camera for reinitialization...");
      camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
    }
    streaming_ = false;
    // What the old camera still reports is no news from here on.
    if (camera_token_) camera_token_->live = false;
    camera_lost_ = false;
    logBuildStep(*recovery_, get_logger(), "Connecting to camera at " + camera_ip);
    auto token = std::make_shared<ClientToken>();
    auto camera = std::make_shared<pelno::camera::Camera>(camera_ip, static_cast<unsigned long>(buffer_size_));
    // The old camera is released after the new one is constructed; its threads end here.
    std::swap(camera_, camera);
    camera_token_ = token;
    camera.reset();
    camera_->Initialize();
    camera_->SetImageOutputFormat(pixel_format_enum_);
    camera_->SetImageCallback(
        [this, token](std::unique_ptr<pelno::sdk::IImage> image) { imageCallback(token, std::move(image)); });
    camera_->SetErrorCallback([this, token](const pelno::sdk::Exception& e) { errorCallback(token, e); });
    recovery_->reached = true;
    if (exposure_time_us_ > 0) {
      camera_->SetExposureTimeUs(static_cast<unsigned int>(exposure_time_us_));
      RCLCPP_INFO(get_logger(), "Set camera exposure to %d us", exposure_time_us_);
    }
    if (start) {
      RCLCPP_INFO(get_logger(), "Starting camera...");
      camera_->Start(DEFAULT_CAMERA_TIMEOUT_MS);
      streaming_ = true;
      RCLCPP_INFO(get_logger(), "Camera reinitialized successfully");
    } else {
      RCLCPP_INFO(get_logger(), "Camera initialized; it starts on activation");
    }
    recovery_->last_failure.clear();
    return true;
  } catch (const std::exception& e) {
    failure = cameraWords(e);
    recovery_->last_failure = failure;
    logBuildFailure(*recovery_, get_logger(),
                    "Failed to reinitialize camera: " + failure + " (camera at " + camera_ip + ")");
    streaming_ = false;
    return false;
  }
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  try {
    recovery_->activating();
    std::string failure;
    // Publishers first: the first image may arrive as soon as the camera starts.
    image_pub_->on_activate();
    camera_info_pub_->on_activate();
    diagnostics_pub_->on_activate();
    const bool started = reinitializeCamera(true, failure);
    supervise_timer_ = create_wall_timer(SUPERVISE_PERIOD, [this] { supervise(); });
    health_timer_ = create_wall_timer(HEALTH_PERIOD, [this] { publishHealth(); });
    image_rate_->read(images_published_, std::chrono::steady_clock::now());
    recovery_->built(started, true);
    if (started) {
      RCLCPP_INFO(get_logger(), "Camera started successfully");
    } else {
      // Active all the same: the camera may come up later, and is sought until it does.
      RCLCPP_WARN(get_logger(), "Activated without a streaming camera; retrying until %s answers",
                  cameraIp().c_str());
    }
    publishHealth();
    return CallbackReturn::SUCCESS;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to activate: %s", e.what());
    return CallbackReturn::FAILURE;
  }
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  supervise_timer_.reset();
  health_timer_.reset();
  recovery_->stop();
  try {
    stopCamera("deactivate");
    image_pub_->on_deactivate();
    camera_info_pub_->on_deactivate();
    diagnostics_pub_->on_deactivate();
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error during deactivation: %s", e.what());
  }
  RCLCPP_INFO(get_logger(), "Deactivated");
  return CallbackReturn::SUCCESS;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_cleanup(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Cleaning up...");
  // First, so that no camera thread calls back while the rest goes.
  releaseCamera();
  {
    std::lock_guard<std::mutex> lock(mutex_);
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
  RCLCPP_INFO(get_logger(), "Cleanup complete");
  return CallbackReturn::SUCCESS;
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_shutdown(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Shutting down...");
  supervise_timer_.reset();
  health_timer_.reset();
  recovery_->stop();
  stopCamera("shutdown");
  releaseCamera();
  return CallbackReturn::SUCCESS;
}

void PelnoCameraNode::supervise() {
  if (!isActive(*this)) return;
  recovery_->tick(camera_lost_ && camera_, [this] { releaseCamera(); }, [this] { attemptReconnect(); });
}

void PelnoCameraNode::attemptReconnect() {
  const std::string camera_ip = cameraIp();
  const auto attempts = pelno_ros2::attemptReconnect(
      *recovery_, get_logger(), "camera", camera_ip, [this] { releaseCamera(); },
      [this](std::string& failure) { return reinitializeCamera(recovery_->want_streaming, failure); });
  if (!attempts) return;
  publishDiagnostic(makeHealthStatus(diagnostic_msgs::msg::DiagnosticStatus::OK, get_name(), camera_ip, "reconnected",
                                     {{"address", camera_ip}, {"reconnect attempts", std::to_string(*attempts)}}));
}

void PelnoCameraNode::publishHealth() {
  using diagnostic_msgs::msg::DiagnosticStatus;
  if (!isActive(*this)) return;
  const double images = image_rate_->read(images_published_, std::chrono::steady_clock::now());
  uint8_t level = DiagnosticStatus::OK;
  std::string message;
  if (recovery_->seeking()) {
    level = DiagnosticStatus::ERROR;
    message = recovery_->outage("no camera");
  } else {
    message = streaming_ ? "streaming" : "stopped";
  }
  const std::string camera_ip = cameraIp();
  publishDiagnostic(makeHealthStatus(
      level, get_name(), camera_ip, std::move(message),
      {{"address", camera_ip},
       {"lifecycle state", get_current_state().label()},
       {"images/s", formatRate(images)},
       {"reconnect attempts", std::to_string(recovery_->attemptsInOutage())}}));
}

void PelnoCameraNode::handleStartService(const std::shared_ptr<Trigger::Request>,
                                         std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), camera_ != nullptr, {"Camera not initialized", "start", "camera", "Camera started"},
                *response, [this, &response] {
                  if (camera_->IsStreaming() && streaming_) {
                    response->message = "Camera already running";
                    return false;
                  }
                  camera_->Start(DEFAULT_CAMERA_TIMEOUT_MS);
                  streaming_ = true;
                  recovery_->want_streaming = true;
                  RCLCPP_INFO(get_logger(), "Camera started via service");
                  return true;
                });
}

void PelnoCameraNode::handleStopService(const std::shared_ptr<Trigger::Request>,
                                        std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), camera_ != nullptr, {"Camera not initialized", "stop", "camera", "Camera stopped"},
                *response, [this, &response] {
                  if (!camera_->IsStreaming() && !streaming_) {
                    response->message = "Camera already stopped";
                    return false;
                  }
                  camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
                  streaming_ = false;
                  recovery_->want_streaming = false;
                  RCLCPP_INFO(get_logger(), "Camera stopped via service");
                  return true;
                });
}

void PelnoCameraNode::imageCallback(const Token& token, std::unique_ptr<pelno::sdk::IImage> image) {
  RCLCPP_DEBUG(get_logger(), "Image received");
  if (!token->live || !streaming_) return;
  try {
    std::string frame_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_id = frame_id_;
    }
    // Outside the lock: the conversion reads the SDK's image.
    auto message = utils::convertImage(std::move(image), frame_id);
    if (!message) return;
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
      // Handed over owned: a reader in this process gets this very buffer.
      image_pub->publish(std::make_unique<sensor_msgs::msg::Image>(std::move(*message)));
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

void PelnoCameraNode::errorCallback(const Token& token, const pelno::sdk::Exception& e) {
  // A camera the node released itself: what it still reports is no news.
  if (!token->live) return;
  const std::string camera_ip = cameraIp();
  if (isCameraLoss(e)) {
    // Picked up by the supervising timer on the executor, which rebuilds the camera.
    if (camera_lost_.exchange(true)) return;
    RCLCPP_ERROR(get_logger(), "Lost the camera at %s: %s", camera_ip.c_str(), cameraWords(e).c_str());
  } else {
    RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  }
  publishDiagnostic(utils::exceptionToDiagnostic(e, camera_ip));
}

}  // namespace pelno_ros2

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(pelno_ros2::PelnoCameraNode)
