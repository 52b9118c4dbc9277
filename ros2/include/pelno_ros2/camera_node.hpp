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
class DeviceSupervisor;
class RateMeter;
enum class Release;
struct FrameTally;

// Publishes the GigE Vision camera's images with their camera info. The parameters
// are declared at construction and checked whenever they are set; configure
// creates publishers and services; activate has the camera built and started.
// Changes of "camera_ip", "buffer_size" and "pixel_format" rebuild the camera,
// which streams only while the node is active; "exposure_time_us" applies at once
// while it streams. Once a second a health status says how the node is.
//
// Opening, starting, stopping and releasing the camera run on the node's device
// supervisor, a thread of its own, never on the executor; a lost, silent or absent
// camera is sought again there with a growing pause between attempts.
//
// The image and error callbacks run on the camera's threads; what they share
// with the executor and the supervisor is guarded by mutex_, which is never held
// while the camera is called or released.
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
  // The supervisor's work, on its thread.
  void buildCamera(uint64_t client, bool quiet);
  void releaseCamera(Release why, bool streaming);
  bool streamCamera(bool stream);
  std::shared_ptr<pelno::camera::Camera> camera() const;
  // Adds what the current camera received and dropped since the last look to frame_tally_.
  void countFrames();

  void imageCallback(uint64_t client, std::unique_ptr<pelno::sdk::IImage> image);
  void errorCallback(uint64_t client, const pelno::sdk::Exception& e);
  // Answered once the supervisor has carried the request out.
  void handleStartService(const std::shared_ptr<rmw_request_id_t> header,
                          const std::shared_ptr<Trigger::Request> request);
  void handleStopService(const std::shared_ptr<rmw_request_id_t> header,
                         const std::shared_ptr<Trigger::Request> request);
  void publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status);
  void publishHealth();
  std::string cameraIp() const;

  std::string camera_ip_;
  std::string frame_id_;
  int buffer_size_ = 0;
  std::string pixel_format_;
  pelno::sdk::PixelFormat pixel_format_enum_ = pelno::sdk::RGB8;
  int exposure_time_us_ = 0;
  // Set and released on the supervisor's thread only.
  std::shared_ptr<pelno::camera::Camera> camera_;
  std::atomic<bool> streaming_{false};
  // Built and not yet started or stopped.
  bool fresh_ = false;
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
  // Guards the settings, camera_, camera_info_ and the publishers against the camera's threads.
  mutable std::mutex mutex_;

  // Executor thread only, but for the counters the camera's threads set.
  std::unique_ptr<ValidatedParameters> parameters_;
  std::atomic<uint64_t> images_published_{0};
  std::unique_ptr<RateMeter> image_rate_;
  // What the cameras received and dropped, for the health status.
  std::unique_ptr<FrameTally> frame_tally_;
  rclcpp::TimerBase::SharedPtr health_timer_;
  // Last: it goes first, with its thread, while everything it calls is still there.
  std::unique_ptr<DeviceSupervisor> supervisor_;
};

}  // namespace pelno_ros2
