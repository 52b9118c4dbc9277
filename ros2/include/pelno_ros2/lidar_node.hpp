#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic_msgs/msg/diagnostic_array.hpp"
#include "pelno/sdk/alert.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno/sdk/sensor.h"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno_ros2 {

// Connects one lidar sensor. Every scan line is published on "~/points_line" as
// it arrives; the lines of a frame go out together on "~/points_frame" when the
// first line of the next frame arrives. SDK errors and sensor alerts become
// diagnostics. Configure declares the parameters and creates publishers and
// services; activate builds and starts the sensor client (a sensor found
// already streaming is taken as running). Changes of "sensor_ip",
// "sensor_port" and "buffer_size" rebuild the client.
//
// The point-cloud, error and alert callbacks run on SDK threads; what they
// share with the executor thread is guarded by mutex_, which is never held
// while the SDK is called or a sensor client released.
class PelnoLidarNode : public rclcpp_lifecycle::LifecycleNode {
 public:
  explicit PelnoLidarNode(const rclcpp::NodeOptions& options = rclcpp::NodeOptions());
  ~PelnoLidarNode() override;

  CallbackReturn on_configure(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_cleanup(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_shutdown(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_activate(const rclcpp_lifecycle::State& previous_state) override;
  CallbackReturn on_deactivate(const rclcpp_lifecycle::State& previous_state) override;

 private:
  using Trigger = std_srvs::srv::Trigger;
  using PointCloud2 = sensor_msgs::msg::PointCloud2;
  using CloudPublisher = rclcpp_lifecycle::LifecyclePublisher<PointCloud2>;
  using Lines = std::vector<std::shared_ptr<PointCloud2>>;

  void handleStartService(const std::shared_ptr<Trigger::Request> request,
                          std::shared_ptr<Trigger::Response> response);
  void handleStopService(const std::shared_ptr<Trigger::Request> request,
                         std::shared_ptr<Trigger::Response> response);
  void handleRebootService(const std::shared_ptr<Trigger::Request> request,
                           std::shared_ptr<Trigger::Response> response);
  // A line is converted only while someone reads lines or frames, and published
  // only while someone reads lines; lines are collected for a frame only while
  // someone reads frames. A frame of which a line went by uncollected (its reader
  // joined in its middle) is not published: readers get whole frames only.
  void pointCloudCallback(std::unique_ptr<pelno::sdk::IPointCloud> cloud);
  void errorCallback(const pelno::sdk::Exception& e);
  void alertCallback(pelno::sdk::Alert alert, std::optional<bool> state);
  void publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status);
  // Publishes the lines, taken out of the line list, as one frame, built in the
  // storage of the previous frame.
  void publishAggregatedFrame(const Lines& lines, const std::shared_ptr<CloudPublisher>& publisher);
  void reinitializeSensor();
  void setupParameterCallbacks();
  bool running() const;
  void setRunning(bool running);

  std::string sensor_ip_;
  int sensor_port_ = 0;
  std::string frame_id_;
  int buffer_size_ = 0;
  std::shared_ptr<pelno::sdk::ISensor> sensor_;
  bool running_ = false;
  std::shared_ptr<CloudPublisher> line_pub_;
  std::shared_ptr<CloudPublisher> frame_pub_;
  rclcpp_lifecycle::LifecyclePublisher<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr diagnostics_pub_;
  rclcpp::Service<Trigger>::SharedPtr start_service_;
  rclcpp::Service<Trigger>::SharedPtr stop_service_;
  rclcpp::Service<Trigger>::SharedPtr reboot_service_;
  Lines lines_;
  uint32_t current_frame_number_ = 0;
  // A line of the current frame was not collected: the frame is not published.
  bool frame_partial_ = false;
  std::shared_ptr<rclcpp::ParameterEventHandler> param_handler_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> sensor_ip_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> sensor_port_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> buffer_size_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> frame_id_cb_handle_;
  // Guards sensor_ip_, frame_id_, running_, the line list with its frame number
  // and the publishers against the SDK's threads.
  mutable std::mutex mutex_;
  // The frame message, kept from frame to frame so that its data neither is
  // allocated nor zero-filled again (publishing serializes it before it returns).
  PointCloud2 frame_;
  std::mutex frame_mutex_;
};

}  // namespace pelno_ros2
