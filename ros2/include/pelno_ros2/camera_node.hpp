#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "sensor_msgs/msg/camera_info.hpp"
#include "sensor_msgs/msg/image.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno::camera {
class Camera;
}

namespace pelno_ros2 {

// Publishes the GigE Vision camera's images with their camera info. Configure
// declares the parameters and creates publishers and services; activate builds
// and starts the camera. Changes of "camera_ip", "buffer_size" and
// "pixel_format" rebuild the camera; "exposure_time_us" applies at once while
// it streams.
//
// The image and error callbacks run on the camera's threads; what they share
// with the executor thread is guarded by mutex_, which is never held while the
// camera is called or released.
class PelnoCameraNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  explicit PelnoCameraNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~PelnoCameraNode() override;

  CallbackReturn on_configure(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_activate(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& previous_state) override;

 private:
  using Trigger = std_srvs::srv::Trigger;

  void setupParameterCallbacks();
  void reinitializeCamera();
  void imageCallback(std::unique_ptr<pelno::sdk::IImage> image);
  void errorCallback(const pelno::sdk::Exception& e);
  void handleStartService(const std::shared_ptr<Trigger::Request> request,
                          std::shared_ptr<Trigger::Response> response);
  void handleStopService(const std::shared_ptr<Trigger::Request> request,
                         std::shared_ptr<Trigger::Response> response);
  // Swaps in a new camera; the old one is released (and its threads joined) here.
  void replaceCamera(std::shared_ptr<pelno::camera::Camera> camera);

  std::string camera_ip_;
  std::string frame_id_;
  int buffer_size_ = 0;
  std::string pixel_format_;
  pelno::sdk::PixelFormat pixel_format_enum_ = pelno::sdk::RGB8;
  int exposure_time_us_ = 0;
  std::shared_ptr<pelno::camera::Camera> camera_;
  std::atomic<bool> streaming_{false};
  rclcpp_lifecycle::LifecyclePublisher<sensor_msgs::msg::Image>::SharedPtr image_pub_;
  rclcpp_lifecycle::LifecyclePublisher<sensor_msgs::msg::CameraInfo>::SharedPtr camera_info_pub_;
  rclcpp_lifecycle::LifecyclePublisher<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr diagnostics_pub_;
  rclcpp::Service<Trigger>::SharedPtr start_service_;
  rclcpp::Service<Trigger>::SharedPtr stop_service_;
  sensor_msgs::msg::CameraInfo camera_info_;
  std::shared_ptr<rclcpp::ParameterEventHandler> param_handler_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> camera_ip_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> buffer_size_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> pixel_format_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> frame_id_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> exposure_time_cb_handle_;
  // Guards camera_ip_, frame_id_, camera_info_ and the publishers against the camera's threads.
  mutable std::mutex mutex_;
};

}  // namespace pelno_ros2
