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

class ValidatedParameters;
class DeviceRecovery;
class RateMeter;
struct ClientToken;
struct FrameTally;

// Publishes the GigE Vision camera's images with their camera info. The parameters
// are declared at construction and checked whenever they are set; configure
// creates publishers and services; activate builds and starts the camera. Changes
// of "camera_ip", "buffer_size" and "pixel_format" rebuild the camera, which
// streams only while the node is active; "exposure_time_us" applies at once while
// it streams. While active, a lost or absent camera is sought again by a timer on
// the executor, with a growing pause between attempts, and once a second a health
// status says how the node is.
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
  using Token = std::shared_ptr<ClientToken>;

  void setupParameterCallbacks();
  // Builds a new camera (the old one is released after) and starts it when `start`.
  // False, with the reason in `failure`, when the camera could not be opened or started.
  bool reinitializeCamera(bool start, std::string& failure);
  void releaseCamera();
  // Stops the camera if it streams and is still there; a lost one is not waited on.
  void stopCamera(const char* context);
  void imageCallback(const Token& token, std::unique_ptr<pelno::sdk::IImage> image);
  void errorCallback(const Token& token, const pelno::sdk::Exception& e);
  void handleStartService(const std::shared_ptr<Trigger::Request> request,
                          std::shared_ptr<Trigger::Response> response);
  void handleStopService(const std::shared_ptr<Trigger::Request> request,
                         std::shared_ptr<Trigger::Response> response);
  void publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status);
  void supervise();
  void attemptReconnect();
  void publishHealth();
  std::string cameraIp() const;

  std::string camera_ip_;
  std::string frame_id_;
  int buffer_size_ = 0;
  std::string pixel_format_;
  pelno::sdk::PixelFormat pixel_format_enum_ = pelno::sdk::RGB8;
  int exposure_time_us_ = 0;
  std::shared_ptr<pelno::camera::Camera> camera_;
  Token camera_token_;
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

  // Executor thread only, but for the flags and counters the camera's threads set.
  std::unique_ptr<ValidatedParameters> parameters_;
  std::unique_ptr<DeviceRecovery> recovery_;
  std::atomic<bool> camera_lost_{false};
  std::atomic<uint64_t> images_published_{0};
  std::unique_ptr<RateMeter> image_rate_;
  // What the cameras received and dropped, for the health status.
  std::unique_ptr<FrameTally> frame_tally_;
  rclcpp::TimerBase::SharedPtr supervise_timer_;
  rclcpp::TimerBase::SharedPtr health_timer_;
};

}  // namespace pelno_ros2
