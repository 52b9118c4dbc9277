#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "pelno/sdk/alert.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/export.h"
#include "pelno/sdk/image.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno/sdk/sensor.h"

namespace pelno::sdk {

// Builds the client side of one sensor connection.
//
//   SensorFactory factory;
//   factory.SetPointCloudCallback(onPointCloud);
//   factory.SetErrorCallback(onError);
//   std::shared_ptr<ISensor> sensor = factory.Build("10.10.100.11", 4000);
//   sensor->Start(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
//
// Setters take effect at the next Build. Build connects, synchronises with the
// sensor by one status request (5000 ms) and, only when an image callback is
// set, creates the camera without starting it (start it through
// ISensor::GetCamera()). The factory may be destroyed right after Build: the
// sensor owns everything it needs.
//
// Callbacks run on SDK threads: point clouds on a delivery thread, errors and
// alerts on the connection's receive thread (also errors on the send thread and
// on the camera's threads), images on the camera's processing thread. None of
// them may call Start, Stop or GetErrors. Until the next Build or its
// destruction the factory keeps the connection and the handlers of its last
// Build. Once it is gone, releasing the last reference returns after every SDK
// thread of the sensor has finished, so do not hold a lock then that a callback
// takes; released from inside a callback, the sensor is torn down right after
// that callback returns.
//
// Not safe to use from several threads at once, except Cancel.
class PELNO_SDK_API SensorFactory {
 public:
  SensorFactory();
  virtual ~SensorFactory();
  SensorFactory(SensorFactory const&) = delete;
  SensorFactory& operator=(SensorFactory const&) = delete;

  void SetPointCloudCallback(std::function<void(std::unique_ptr<IPointCloud>)> callback);
  void SetErrorCallback(std::function<void(Exception const&)> callback);
  void SetAlertCallback(std::function<void(Alert, std::optional<bool>)> callback);
  // Slots of the point-cloud ring (default 112); it holds one point cloud fewer.
  // Below 2 every point cloud is dropped.
  void SetPointCloudBufferSize(unsigned long size);
  void SetImageCallback(std::function<void(std::unique_ptr<IImage>)> callback);
  void SetCameraIPAddress(std::string_view const& ip);
  // Bound of the camera's image queue (default 10).
  void SetImageBufferSize(unsigned long size);
  // Default RGB12.
  void SetImageOutputFormat(PixelFormat format);

  // Throws Exception code 0 when the connection fails (a connect gives up after
  // 3 s) or the port is outside 1 to 65535, std::system_error when the address
  // does not resolve, Exception code 29 when the sensor does not answer the status
  // request, code 13 for a malformed answer, code 0 ("Failed to create camera:
  // ...") or 27 when the camera cannot be created, and code 0 ("Build cancelled.")
  // once cancelled.
  std::shared_ptr<ISensor> Build(std::string_view const& ip, int port);

  // From any thread, at any time: a Build in progress ends at once and later ones fail ("Build cancelled."), and
  // the sensors this factory built have their link closed here, without an error callback: their commands fail at
  // once (code 1, "Link closed by SensorFactory::Cancel."). They stay safe to use and to release.
  void Cancel();

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::sdk
