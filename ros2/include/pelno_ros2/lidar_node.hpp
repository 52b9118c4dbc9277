#pragma once

#include <atomic>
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

class ValidatedParameters;
class DeviceRecovery;
class RateMeter;
struct ClientToken;

// Connects one lidar sensor. Every scan line is published on "~/points_line" as
// it arrives; the lines of a frame go out together on "~/points_frame" when the
// first line of the next frame arrives. SDK errors and sensor alerts become
// diagnostics, and once a second a health status says how the node is.
//
// The parameters are declared at construction and checked whenever they are set;
// configure creates publishers and services; activate builds and starts the sensor
// client (a sensor found already streaming is taken as running). Changes of
// "sensor_ip", "sensor_port" and "buffer_size" rebuild the client, which streams
// only while the node is active. While active, a lost or absent sensor is sought
// again by a timer on the executor, with a growing pause between attempts.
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
  using Token = std::shared_ptr<ClientToken>;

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
  void pointCloudCallback(const Token& token, std::unique_ptr<pelno::sdk::IPointCloud> cloud);
  void errorCallback(const Token& token, const pelno::sdk::Exception& e);
  void alertCallback(const Token& token, pelno::sdk::Alert alert, std::optional<bool> state);
  void publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status);
  void publishFrame(std::unique_ptr<PointCloud2> frame, const std::shared_ptr<CloudPublisher>& publisher);
  // Appends the line as a row of the frame being collected; a line unlike the
  // frame's rows hands the frame so far back to be published.
  std::unique_ptr<PointCloud2> collectRow(const PointCloud2& line);
  // Builds a new client (the old one is released after) and starts it when `start`.
  // False, with the reason in `failure`, when the sensor could not be reached or started.
  bool reinitializeSensor(bool start, std::string& failure);
  void releaseSensor();
  // Stops the sensor if it runs and its link is up; a dead link is not waited on.
  void stopSensor(const char* context);
  void setupParameterCallbacks();
  void supervise();
  void attemptReconnect();
  void publishHealth();
  bool running() const;
  void setRunning(bool running);
  std::string address() const;

  std::string sensor_ip_;
  int sensor_port_ = 0;
  std::string frame_id_;
  int buffer_size_ = 0;
  std::shared_ptr<pelno::sdk::ISensor> sensor_;
  Token sensor_token_;
  bool running_ = false;
  std::shared_ptr<CloudPublisher> line_pub_;
  std::shared_ptr<CloudPublisher> frame_pub_;
  rclcpp_lifecycle::LifecyclePublisher<diagnostic_msgs::msg::DiagnosticArray>::SharedPtr diagnostics_pub_;
  rclcpp::Service<Trigger>::SharedPtr start_service_;
  rclcpp::Service<Trigger>::SharedPtr stop_service_;
  rclcpp::Service<Trigger>::SharedPtr reboot_service_;
  uint32_t current_frame_number_ = 0;
  // A line of the current frame was not collected: the frame is not published.
  bool frame_partial_ = false;
  // The frame of the last line dropped while the sensor was not taken as running.
  std::optional<uint32_t> dropped_frame_;
  // The rows of the current frame so far; handed over whole when it is published.
  std::unique_ptr<PointCloud2> frame_;
  // Rows to reserve for the next frame: as many as the last one had.
  size_t frame_rows_hint_ = 0;
  // Without intra-process communication frames leave by reference, and the last
  // one's storage is filled again instead of a fresh 1.6 MB frame per frame.
  std::unique_ptr<PointCloud2> spare_frame_;
  std::shared_ptr<rclcpp::ParameterEventHandler> param_handler_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> sensor_ip_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> sensor_port_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> buffer_size_cb_handle_;
  std::shared_ptr<rclcpp::ParameterCallbackHandle> frame_id_cb_handle_;
  // Guards sensor_ip_, sensor_port_, frame_id_, running_, the frame being collected
  // with its frame number, and the publishers against the SDK's threads.
  mutable std::mutex mutex_;

  // Executor thread only, but for the flags and counters the SDK's threads set.
  std::unique_ptr<ValidatedParameters> parameters_;
  std::unique_ptr<DeviceRecovery> recovery_;
  std::atomic<bool> link_lost_{false};
  std::atomic<uint64_t> lines_published_{0};
  std::atomic<uint64_t> frames_published_{0};
  uint64_t discards_seen_ = 0;
  std::unique_ptr<RateMeter> line_rate_;
  std::unique_ptr<RateMeter> frame_rate_;
  rclcpp::TimerBase::SharedPtr supervise_timer_;
  rclcpp::TimerBase::SharedPtr health_timer_;
};

}  // namespace pelno_ros2
