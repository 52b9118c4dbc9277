#pragma once

#include <atomic>
#include <chrono>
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
#include "pelno/sdk/sensorFactory.h"
#include "rclcpp/rclcpp.hpp"
#include "rclcpp_lifecycle/lifecycle_node.hpp"
#include "sensor_msgs/msg/point_cloud2.hpp"
#include "std_srvs/srv/trigger.hpp"

namespace pelno_ros2 {

class ValidatedParameters;
class DeviceSupervisor;
enum class Release;
class RateMeter;

// Connects one lidar sensor. Every scan line is published on "~/points_line" as
// it arrives; the lines of a frame go out together on "~/points_frame" when the
// first line of the next frame arrives. SDK errors and sensor alerts become
// diagnostics, and once a second a health status says how the node is.
//
// The parameters are declared at construction and checked whenever they are set;
// configure creates publishers and services; activate has the sensor client built
// and started (a sensor found already streaming is taken as running). Changes of
// "sensor_ip", "sensor_port" and "buffer_size" rebuild the client, which streams
// only while the node is active.
//
// Every connect, command wait and release runs on the node's device supervisor, a
// thread of its own, never on the executor: transitions wait for it at most half a
// second, services are answered once it has carried them out, and a lost, silent or
// absent sensor is sought again there with a growing pause between attempts.
//
// The point-cloud, error and alert callbacks run on SDK threads; what they
// share with the executor and the supervisor is guarded by mutex_, which is never
// held while the SDK is called or a sensor client released.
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

  // The services answer once the supervisor has carried the request out, so that
  // the executor never waits for the sensor.
  void handleStartService(const std::shared_ptr<rmw_request_id_t> header,
                          const std::shared_ptr<Trigger::Request> request);
  void handleStopService(const std::shared_ptr<rmw_request_id_t> header,
                         const std::shared_ptr<Trigger::Request> request);
  void handleRebootService(const std::shared_ptr<rmw_request_id_t> header,
                           const std::shared_ptr<Trigger::Request> request);
  // A line is converted only while someone reads lines or frames, and published
  // only while someone reads lines; lines are collected for a frame only while
  // someone reads frames. A frame of which a line went by uncollected (its reader
  // joined in its middle, or an outage cut it) is not published: readers get whole
  // frames only.
  void pointCloudCallback(uint64_t client, std::unique_ptr<pelno::sdk::IPointCloud> cloud);
  void errorCallback(uint64_t client, const pelno::sdk::Exception& e);
  void alertCallback(uint64_t client, pelno::sdk::Alert alert, std::optional<bool> state);
  void publishDiagnostic(diagnostic_msgs::msg::DiagnosticStatus status);
  void publishFrame(std::unique_ptr<PointCloud2> frame, const std::shared_ptr<CloudPublisher>& publisher);
  // Appends the line as a row of the frame being collected; a line unlike the
  // frame's rows hands the frame so far back to be published.
  std::unique_ptr<PointCloud2> collectRow(const PointCloud2& line);
  // Starts a new frame at the line (frame `frame`, index `line`, stamped `stamp_us`)
  // when it belongs to another frame than the last line, or its stamp went
  // backwards; returns the frame so far when that one is whole. Under mutex_.
  std::unique_ptr<PointCloud2> nextFrame(uint32_t frame, uint32_t line, uint64_t stamp_us);

  // The supervisor's work, on its thread.
  void buildSensor(uint64_t client, bool quiet);
  void releaseSensor(Release why, bool streaming);
  bool streamSensor(bool stream);
  std::shared_ptr<pelno::sdk::ISensor> sensor() const;

  void setupParameterCallbacks();
  void publishHealth();
  bool running() const;
  void setRunning(bool running);
  std::string address() const;
  std::string sensorIp() const;

  std::string sensor_ip_;
  int sensor_port_ = 0;
  std::string frame_id_;
  int buffer_size_ = 0;
  // The client and the factory that built it (which can cancel its waits); set
  // and released on the supervisor's thread only.
  std::shared_ptr<pelno::sdk::ISensor> sensor_;
  std::shared_ptr<pelno::sdk::SensorFactory> factory_;
  bool running_ = false;
  // Built and not yet started or stopped.
  bool fresh_ = false;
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
  // The link went down: the next frame is whole only from its first line on.
  bool resync_ = false;
  // The stamp of the last line, to see the sensor's clock go backwards.
  uint64_t last_stamp_us_ = 0;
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
  // Guards the settings, sensor_, factory_, running_, the frame being collected
  // with its frame number, and the publishers against the SDK's threads.
  mutable std::mutex mutex_;

  // Executor thread only, but for the counters the SDK's threads set.
  std::unique_ptr<ValidatedParameters> parameters_;
  std::atomic<uint64_t> lines_received_{0};
  std::atomic<uint64_t> lines_published_{0};
  std::atomic<uint64_t> frames_published_{0};
  uint64_t discards_seen_ = 0;
  std::unique_ptr<RateMeter> received_rate_;
  std::unique_ptr<RateMeter> line_rate_;
  std::unique_ptr<RateMeter> frame_rate_;
  rclcpp::TimerBase::SharedPtr health_timer_;
  // Last: it goes first, with its thread, while everything it calls is still there.
  std::unique_ptr<DeviceSupervisor> supervisor_;
};

}  // namespace pelno_ros2
