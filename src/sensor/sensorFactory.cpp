/*
 * Assembles a connected sensor from the settings gathered by the setters. Build creates a TCP
 * connection and a TCPClient, hands the client to a new Sensor, and fills a HandlerList with four
 * handlers. It then attaches a parser that feeds incoming frames to that list, runs one status
 * exchange, and builds a camera only when an image callback is set. The callbacks, buffer sizes
 * and camera settings are read while Build wires the objects. Cancel may run on another thread and
 * reaches Build only through the shared Cancellation: once it is set, any failure that Build ends
 * with is reported as "Build cancelled".
 */
#include "pelno/sdk/sensorFactory.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "camera/camera.h"
#include "communication/quorvantaParser.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "sensor/handlerList.h"
#include "sensor/messageHandlers/alertsHandler.h"
#include "sensor/messageHandlers/dataHandler.h"
#include "sensor/messageHandlers/errorMessageHandler.h"
#include "sensor/messageHandlers/sensorStatusHandler.h"
#include "sensor/sensor.h"
#include "utilities/cancellation.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::sdk {

using pelno::communication::IMessageDispatcher;
using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::communication::TCPClient;
using pelno::communication::TCPConnection;
using pelno::sensor::HandlerList;
using pelno::utilities::WidenLeniently;

namespace {

// Inclusive bounds of the port range that BuildTCPLayer accepts before it converts the port to
// unsigned.
constexpr int LOWEST_PORT = 1;
constexpr int HIGHEST_PORT = 65535;

// A cancelled build reports CONNECTION_FAILED, the same code as a refused connection or a bad
// port.
Exception BuildCancelled() { return Exception("Build cancelled.", CONNECTION_FAILED); }

// What a command on a link that Cancel closed throws: as for a link known to be down.
Exception LinkCancelled() { return Exception("Link closed by SensorFactory::Cancel.", UNSPECIFIED_ERROR); }

}  // namespace

// Internal: kept out of the library's exported symbols.
class __attribute__((visibility("hidden"))) SensorFactory::Impl {
 public:
  std::shared_ptr<ISensor> Build(std::string_view const& ip, int port);

  // The only member that Cancel touches, on any thread: set once, never replaced.
  std::shared_ptr<pelno::utilities::Cancellation> const cancellation =
      std::make_shared<pelno::utilities::Cancellation>();
  // Defaults that hold until the matching setter is called; the setters' unsigned long values are
  // stored as uint64_t.
  uint64_t dispatcherQueueSize = 10;
  uint64_t pointCloudBufferSize = 112;
  uint64_t imageBufferSize = 10;
  std::shared_ptr<TCPConnection> connection;
  std::unique_ptr<TCPClient> dispatcher;
  std::shared_ptr<HandlerList> handlerList;
  std::shared_ptr<pelno::sensor::Sensor> sensor;
  std::function<void(std::unique_ptr<IPointCloud>)> pointCloudCallback;
  std::function<void(Exception const&)> errorCallback;
  std::function<void(Alert, std::optional<bool>)> alertCallback;
  std::function<void(std::unique_ptr<IImage>)> imageCallback;
  // Read only when an image callback is set, since BuildCameraIfConfigured returns early
  // otherwise.
  std::string cameraIPAddress = "10.10.100.12";
  PixelFormat imageOutputFormat = RGB12;

 private:
  std::shared_ptr<ISensor> BuildUnlessCancelled(std::string_view const& ip, int port);
  void BuildTCPLayer(std::string_view const& ip, int port);
  void BuildSensorObjectUsingTCPLayer();
  void PrepareAllMessageHandlers();
  void AttachMessageStateHandler();
  void AttachMessageDataHandler();
  void AttachErrorMessageHandler();
  void AttachAlertMessageHandler();
  void PassHandlersListToSensorLayer();
  void ConnectIncomingTCPMessagesToHandlers();
  void BuildCameraIfConfigured();
};

std::shared_ptr<ISensor> SensorFactory::Impl::Build(std::string_view const& ip, int port) {
  // A cancel that came before Build started stops it before any connection is attempted.
  if (cancellation->IsCancelled()) throw BuildCancelled();
  try {
    return BuildUnlessCancelled(ip, port);
  } catch (...) {
    // Whatever a cancelled wait ended with (a connect aborted, the closed link's failure), it was the cancel.
    if (cancellation->IsCancelled()) throw BuildCancelled();
    throw;
  }
}

std::shared_ptr<ISensor> SensorFactory::Impl::BuildUnlessCancelled(std::string_view const& ip, int port) {
  // Each step needs the one before it: the sensor takes the dispatcher, the status handler
  // forwards to the sensor, the parser feeds the finished list, and the status exchange needs the
  // parser and the list in place.
  BuildTCPLayer(ip, port);
  BuildSensorObjectUsingTCPLayer();
  PrepareAllMessageHandlers();
  ConnectIncomingTCPMessagesToHandlers();
  PELNO_LOG(INFO, L"Sensor fully constructed");
  // The first exchange with the hardware learns the serial number and state, and throws on timeout
  // or on a lost link.
  sensor->SynchronizeWithHardware(DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  // The camera's discovery cannot be cut short; at least it is not started once cancelled.
  if (cancellation->IsCancelled()) throw BuildCancelled();
  BuildCameraIfConfigured();
  if (cancellation->IsCancelled()) throw BuildCancelled();
  // Moving out leaves the member empty, so the factory keeps no reference to the sensor it
  // returns.
  return std::move(sensor);
}

void SensorFactory::Impl::BuildTCPLayer(std::string_view const& ip, int port) {
  PELNO_LOG(INFO, L"Sensor Factory: Building sensor for IP: " + WidenLeniently(ip) + L" and port: " + std::to_wstring(port));
  // Converted to unsigned, a port outside the range would silently reach another one.
  if (port < LOWEST_PORT || port > HIGHEST_PORT) {
    throw Exception("Invalid port " + std::to_string(port) + ". The port must be between 1 and 65535.",
                    CONNECTION_FAILED);
  }
  // The connection gets the cancellation so that Cancel can abort a connect that is still in
  // progress.
  connection = std::make_shared<TCPConnection>(ip, static_cast<unsigned>(port), cancellation);
  dispatcher = std::make_unique<TCPClient>(connection, dispatcherQueueSize);
  // Closed at once when the cancel came while it connected.
  dispatcher->CloseWhenCancelled(cancellation, LinkCancelled());
  // The same errorCallback also goes to the sensor, the error message handler and the camera.
  dispatcher->SetErrorHandler(errorCallback);
  PELNO_LOG(DEBUG, L"TCP Client and TCP Connection created");
}

void SensorFactory::Impl::BuildSensorObjectUsingTCPLayer() {
  // Moving out of the unique_ptr empties the member, so from here on the sensor is the only owner
  // of the client.
  std::shared_ptr<IMessageDispatcher> const moved = std::move(dispatcher);
  sensor = std::make_shared<pelno::sensor::Sensor>(moved);
  sensor->SetErrorCallback(errorCallback);
  PELNO_LOG(DEBUG, L"Sensor object created");
}

void SensorFactory::Impl::PrepareAllMessageHandlers() {
  // Each Build gets a fresh list, which replaces the one from any earlier Build.
  handlerList = std::make_shared<HandlerList>();
  // The registration order is the dispatch order of every frame.
  AttachMessageStateHandler();
  AttachMessageDataHandler();
  AttachErrorMessageHandler();
  AttachAlertMessageHandler();
  PassHandlersListToSensorLayer();
}

void SensorFactory::Impl::AttachMessageStateHandler() {
  auto handler = std::make_shared<pelno::sensor::SensorStatusHandler>();
  // Not owning: the sensor owns the handler list, and an event must never be what keeps it alive.
  pelno::sensor::ForwardStateEvents(*handler, *sensor);
  handlerList->RegisterHandler(handler);
  PELNO_LOG(DEBUG, L"Sensor status handler registered with handlerList");
}

void SensorFactory::Impl::AttachMessageDataHandler() {
  auto handler = std::make_shared<pelno::sensor::DataHandler>(pointCloudBufferSize);
  handler->SetPointCloudCallback(pointCloudCallback);
  handlerList->RegisterHandler(handler);
  PELNO_LOG(DEBUG, L"PC data handler registered with handlerList");
}

void SensorFactory::Impl::AttachErrorMessageHandler() {
  auto handler = std::make_shared<pelno::sensor::ErrorMessageHandler>();
  handler->SetErrorCallback(errorCallback);
  handlerList->RegisterHandler(handler);
  PELNO_LOG(DEBUG, L"Error data handler registered with handlerList");
}

void SensorFactory::Impl::AttachAlertMessageHandler() {
  auto handler = std::make_shared<pelno::sensor::AlertsHandler>();
  // An empty callback is passed as nullptr rather than wrapped, because a wrapper around an empty
  // std::function would throw bad_function_call when the first alert came in.
  if (alertCallback) {
    handler->SetEventCallback(
        [callback = alertCallback](Alert alert, std::optional<bool> const& state) { callback(alert, state); });
  } else {
    handler->SetEventCallback(nullptr);
  }
  handlerList->RegisterHandler(handler);
  PELNO_LOG(DEBUG, L"Events data handler registered with handlerList");
}

// Without this, Sensor::GetErrors, and so SynchronizeWithHardware, throws for lack of a handler
// list.
void SensorFactory::Impl::PassHandlersListToSensorLayer() { sensor->SetHandlerList(handlerList); }

void SensorFactory::Impl::ConnectIncomingTCPMessagesToHandlers() {
  // A weak capture keeps the parser from owning the list.
  std::weak_ptr<HandlerList> const list = handlerList;
  auto parser = std::make_shared<QuorvantaParser>([list](QuorvantaMessage& message) {
    // Frames that arrive after the client let go of the sensor are dropped.
    if (auto const alive = list.lock()) alive->HandleMessage(message);
  });
  // Attached only after the list holds all four handlers, so every parsed frame meets the full
  // dispatch order.
  connection->SetMessageParser(std::move(parser));
  PELNO_LOG(DEBUG, L"Message parser and dispatcher attached to connection");
}

void SensorFactory::Impl::BuildCameraIfConfigured() {
  // With no image callback set, no camera is built and the sensor's camera stays empty.
  if (!imageCallback) return;
  PELNO_LOG(INFO, L"Sensor Factory: Building camera for IP: " + WidenLeniently(cameraIPAddress));
  std::string failure;
  // Stays CONNECTION_FAILED for GenICam and standard exceptions; only an exception of unknown type
  // gets UNKNOWN_ERROR.
  SensorError code = CONNECTION_FAILED;
  try {
    auto camera = std::make_shared<pelno::camera::Camera>(cameraIPAddress, imageBufferSize);
    camera->Initialize();
    camera->SetImageCallback(imageCallback);
    camera->SetErrorCallback(errorCallback);
    camera->SetImageOutputFormat(imageOutputFormat);
    // The sensor owns the camera from here on; the factory keeps no reference to it.
    sensor->SetCamera(std::move(camera));
    PELNO_LOG(INFO, L"Camera successfully created and attached to sensor");
    return;
  } catch (GenICam::GenericException const& e) {
    // Caught first: on some platforms it derives from std::exception, whose what() is not the reason alone.
    failure = e.GetDescription();
  } catch (std::exception const& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error";
    code = UNKNOWN_ERROR;
  }
  std::string const message = "Failed to create camera: " + failure;
  PELNO_LOG(ERROR, WidenLeniently(message));
  // Like every other failure, this one becomes "Build cancelled" in Build when the cancel flag is
  // set by then.
  throw Exception(message, code);
}

SensorFactory::SensorFactory() : impl(std::make_unique<Impl>()) {}

SensorFactory::~SensorFactory() = default;

void SensorFactory::SetPointCloudCallback(std::function<void(std::unique_ptr<IPointCloud>)> callback) {
  impl->pointCloudCallback = std::move(callback);
}

void SensorFactory::SetErrorCallback(std::function<void(Exception const&)> callback) {
  impl->errorCallback = std::move(callback);
}

void SensorFactory::SetAlertCallback(std::function<void(Alert, std::optional<bool>)> callback) {
  impl->alertCallback = std::move(callback);
}

void SensorFactory::SetPointCloudBufferSize(unsigned long size) { impl->pointCloudBufferSize = size; }

void SensorFactory::SetImageCallback(std::function<void(std::unique_ptr<IImage>)> callback) {
  impl->imageCallback = std::move(callback);
}

// Copies the text, so the caller's view need not outlive the call.
void SensorFactory::SetCameraIPAddress(std::string_view const& ip) { impl->cameraIPAddress = std::string(ip); }

void SensorFactory::SetImageBufferSize(unsigned long size) { impl->imageBufferSize = size; }

void SensorFactory::SetImageOutputFormat(PixelFormat format) { impl->imageOutputFormat = format; }

std::shared_ptr<ISensor> SensorFactory::Build(std::string_view const& ip, int port) { return impl->Build(ip, port); }

void SensorFactory::Cancel() {
  PELNO_LOG(INFO, L"Sensor Factory: cancelled");
  // Touches only the cancellation member, which is never replaced, so it can be called while Build
  // runs on another thread.
  impl->cancellation->Cancel();
}

}  // namespace pelno::sdk
