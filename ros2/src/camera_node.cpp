#include "pelno_ros2/camera_node.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "camera/camera.h"
#include "node_parameters.hpp"
#include "pelno/sdk/camera.h"
#include "pelno_ros2/conversions.hpp"
#include "pelno_ros2/diagnostics.hpp"
#include "pelno_ros2/parameters.hpp"
#include "trigger_service.hpp"

namespace pelno_ros2 {

using pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS;

PelnoCameraNode::PelnoCameraNode(const rclcpp::NodeOptions& options)
    : rclcpp_lifecycle::LifecycleNode("pelno_camera_node", options, true) {
  RCLCPP_INFO(get_logger(), "Pelno Camera Node initialized");
}

PelnoCameraNode::~PelnoCameraNode() {
  RCLCPP_INFO(get_logger(), "Pelno Camera Node shutting down");
  if (camera_ && streaming_) {
    try {
      camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
    } catch (...) {
    }
  }
  // Joins the camera's threads, which call back into this node.
  camera_.reset();
  RCLCPP_INFO(get_logger(), "Pelno Camera Node destroyed");
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_configure(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Configuring...");
  utils::initializeSdkLogging(get_logger());

  const std::string camera_ip = declareOrRead(*this, "camera_ip", std::string("10.10.100.12")).as_string();
  const std::string frame_id = declareOrRead(*this, "frame_id", std::string("pelno_camera")).as_string();
  buffer_size_ = static_cast<int>(declareOrRead(*this, "buffer_size", 5).as_int());
  pixel_format_ = declareOrRead(*this, "pixel_format", std::string("RGB8")).as_string();
  exposure_time_us_ = static_cast<int>(declareOrRead(*this, "exposure_time_us", 0).as_int());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    camera_ip_ = camera_ip;
    frame_id_ = frame_id;
  }

  if (!utils::validateIpAddress(camera_ip_)) {
    RCLCPP_ERROR(get_logger(), "Invalid camera IP address: %s", camera_ip_.c_str());
    return CallbackReturn::FAILURE;
  }
  if (!utils::parsePixelFormatString(pixel_format_, pixel_format_enum_)) {
    RCLCPP_ERROR(get_logger(), "Invalid pixel format: %s", pixel_format_.c_str());
    return CallbackReturn::FAILURE;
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

  camera_ip_cb_handle_ = param_handler_->add_parameter_callback("camera_ip", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    if (!utils::validateIpAddress(value)) {
      RCLCPP_ERROR(get_logger(), "Invalid camera IP address: %s", value.c_str());
      return;
    }
    RCLCPP_INFO(get_logger(), "Parameter camera_ip changed to: %s", value.c_str());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      camera_ip_ = value;
    }
    reinitializeCamera();
  });

  buffer_size_cb_handle_ = param_handler_->add_parameter_callback("buffer_size", [this](const rclcpp::Parameter& p) {
    buffer_size_ = static_cast<int>(p.as_int());
    RCLCPP_INFO(get_logger(), "Parameter buffer_size changed to: %d", buffer_size_);
    reinitializeCamera();
  });

  pixel_format_cb_handle_ = param_handler_->add_parameter_callback("pixel_format", [this](const rclcpp::Parameter& p) {
    const std::string value = p.as_string();
    pelno::sdk::PixelFormat format = pixel_format_enum_;
    if (!utils::parsePixelFormatString(value, format)) {
      RCLCPP_ERROR(get_logger(), "Invalid pixel format: %s", value.c_str());
      return;
    }
    RCLCPP_INFO(get_logger(), "Parameter pixel_format changed to: %s", value.c_str());
    pixel_format_ = value;
    pixel_format_enum_ = format;
    reinitializeCamera();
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
        // "0 or less" means no fixed exposure: the camera's automatic exposure, never a
        // negative value read as some 4000 seconds.
        const int exposure_us = std::max(exposure_time_us_, 0);
        try {
          camera_->SetExposureTimeUs(static_cast<unsigned int>(exposure_us));
          RCLCPP_INFO(get_logger(), "Camera exposure set to %d us", exposure_us);
        } catch (const std::exception& e) {
          RCLCPP_ERROR(get_logger(), "Failed to set camera exposure: %s", e.what());
        }
      });
}

void PelnoCameraNode::replaceCamera(std::shared_ptr<pelno::camera::Camera> camera) {
  std::swap(camera_, camera);
  camera.reset();
}

void PelnoCameraNode::reinitializeCamera() {
  try {
    if (camera_ && streaming_) {
      RCLCPP_INFO(get_logger(), "Stopping camera for reinitialization...");
      camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
      streaming_ = false;
    }
    RCLCPP_INFO(get_logger(), "Connecting to camera at %s", camera_ip_.c_str());
    // The bound is sign-extended: -1 means no bound at all.
    replaceCamera(std::make_shared<pelno::camera::Camera>(camera_ip_, static_cast<unsigned long>(
                                                                          static_cast<long>(buffer_size_))));
    camera_->Initialize();
    camera_->SetImageOutputFormat(pixel_format_enum_);
    camera_->SetImageCallback([this](std::unique_ptr<pelno::sdk::IImage> image) { imageCallback(std::move(image)); });
    camera_->SetErrorCallback([this](const pelno::sdk::Exception& e) { errorCallback(e); });
    if (exposure_time_us_ > 0) {
      camera_->SetExposureTimeUs(static_cast<unsigned int>(exposure_time_us_));
      RCLCPP_INFO(get_logger(), "Set camera exposure to %d us", exposure_time_us_);
    }
    RCLCPP_INFO(get_logger(), "Starting camera...");
    camera_->Start(DEFAULT_CAMERA_TIMEOUT_MS);
    streaming_ = true;
    RCLCPP_INFO(get_logger(), "Camera reinitialized successfully");
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to reinitialize camera: %s", e.what());
    streaming_ = false;
  }
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_activate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Activating...");
  try {
    reinitializeCamera();
    image_pub_->on_activate();
    camera_info_pub_->on_activate();
    diagnostics_pub_->on_activate();
    // Only a streaming camera is reported as started; the failure was logged above.
    if (streaming_) {
      RCLCPP_INFO(get_logger(), "Camera started successfully");
    } else {
      RCLCPP_WARN(get_logger(), "Activated without a streaming camera");
    }
    return CallbackReturn::SUCCESS;
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Failed to activate: %s", e.what());
    return CallbackReturn::FAILURE;
  }
}

PelnoCameraNode::CallbackReturn PelnoCameraNode::on_deactivate(const rclcpp_lifecycle::State&) {
  RCLCPP_INFO(get_logger(), "Deactivating...");
  try {
    if (camera_ && streaming_) {
      camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
      streaming_ = false;
    }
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
  camera_.reset();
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
  if (camera_ && streaming_) {
    try {
      camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
    } catch (...) {
    }
    streaming_ = false;
  }
  camera_.reset();
  return CallbackReturn::SUCCESS;
}

void PelnoCameraNode::handleStartService(const std::shared_ptr<Trigger::Request>,
                                         std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), camera_ != nullptr, {"Camera not initialized", "start", "camera", "Camera started"},
                *response, [this] {
                  camera_->Start(DEFAULT_CAMERA_TIMEOUT_MS);
                  streaming_ = true;
                  RCLCPP_INFO(get_logger(), "Camera started via service");
                });
}

void PelnoCameraNode::handleStopService(const std::shared_ptr<Trigger::Request>,
                                        std::shared_ptr<Trigger::Response> response) {
  answerTrigger(get_logger(), camera_ != nullptr, {"Camera not initialized", "stop", "camera", "Camera stopped"},
                *response, [this] {
                  camera_->Stop(DEFAULT_CAMERA_TIMEOUT_MS);
                  streaming_ = false;
                  RCLCPP_INFO(get_logger(), "Camera stopped via service");
                });
}

void PelnoCameraNode::imageCallback(std::unique_ptr<pelno::sdk::IImage> image) {
  RCLCPP_DEBUG(get_logger(), "Image received");
  if (!streaming_) return;
  try {
    std::string frame_id;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frame_id = frame_id_;
    }
    // Outside the lock: the conversion reads the SDK's image.
    auto message = utils::convertImage(std::move(image), frame_id);
    if (!message) return;
    sensor_msgs::msg::CameraInfo info;
    decltype(image_pub_) image_pub;
    decltype(camera_info_pub_) camera_info_pub;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      camera_info_.header.stamp = message->header.stamp;
      camera_info_.height = message->height;
      camera_info_.width = message->width;
      info = camera_info_;
      image_pub = image_pub_;
      camera_info_pub = camera_info_pub_;
    }
    if (image_pub) image_pub->publish(*message);
    if (camera_info_pub) camera_info_pub->publish(info);
  } catch (const std::exception& e) {
    RCLCPP_ERROR(get_logger(), "Error in image callback: %s", e.what());
  }
}

void PelnoCameraNode::errorCallback(const pelno::sdk::Exception& e) {
  RCLCPP_ERROR(get_logger(), "SDK Error: %s", e.what());
  diagnostic_msgs::msg::DiagnosticArray diagnostics;
  diagnostics.header.stamp = now();
  decltype(diagnostics_pub_) diagnostics_pub;
  std::string camera_ip;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    diagnostics_pub = diagnostics_pub_;
    camera_ip = camera_ip_;
  }
  diagnostics.status.push_back(utils::exceptionToDiagnostic(e, camera_ip));
  if (diagnostics_pub) diagnostics_pub->publish(diagnostics);
}

}  // namespace pelno_ros2

#include "rclcpp_components/register_node_macro.hpp"
RCLCPP_COMPONENTS_REGISTER_NODE(pelno_ros2::PelnoCameraNode)
