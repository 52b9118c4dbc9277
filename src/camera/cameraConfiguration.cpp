/*
 * Wraps one Arena device's GenICam node maps. Typed reads and writes go through GetNodeValue and
 * SetNodeValue, which check for a device first, and the higher-level steps (stream setup, reset to
 * defaults, output format, exposure) are sequences of those writes. A failed write is logged and
 * the sequence carries on past a node the camera lacks, while a failed read throws, so a caller
 * never acts on a value that was not read. Output selection maps each SDK pixel format to the
 * format the camera must stream, and checks it against what the camera offers before writing it.
 */
#include "camera/cameraConfiguration.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera/qvError.h"
#include "pelno/sdk/exception.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

// This class's log lines have always carried its class name as their source.
#undef PELNO_LOG_SOURCE
#define PELNO_LOG_SOURCE "src/camera/CameraConfig_Arena"

namespace pelno::camera {

using pelno::sdk::Severity;
using pelno::utilities::WidenLeniently;

namespace {

// Written to the transport-layer node CcpSwitchoverKey at the end of InitialConfiguration.
constexpr int64_t switchoverKey = 0x2A50;

// Every device check in this file throws through here when no device is set.
[[noreturn]] void ThrowNotConnected(std::string const& text) {
  throw pelno::sdk::Exception(text, pelno::sdk::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED);
}

// The output formats and the camera pixel format each is made from: the link
// carries raw Bayer data, and RGB outputs are demosaiced on the host.
struct Output {
  pelno::sdk::PixelFormat format;
  char const* name;
  char const* cameraFormat;
};
// RequireOffered lists deliverable outputs in this order. cameraFormat is compared as exact text
// with the camera's symbolic entries, so its spelling follows the camera's (BayerRG12Packed,
// against the output name BayerRG12packed). Two outputs can share one camera format.
constexpr Output OUTPUTS[] = {
    {pelno::sdk::BayerRG8, "BayerRG8", "BayerRG8"},
    {pelno::sdk::BayerRG12, "BayerRG12", "BayerRG12"},
    {pelno::sdk::BayerRG12packed, "BayerRG12packed", "BayerRG12Packed"},
    {pelno::sdk::RGB8, "RGB8", "BayerRG8"},
    {pelno::sdk::RGB12, "RGB12", "BayerRG12"},
};

// For example, {"BayerRG8", "BayerRG12"} becomes "BayerRG8, BayerRG12", and an empty list becomes
// "none".
std::string Joined(std::vector<std::string> const& texts) {
  std::string joined;
  for (auto const& text : texts) joined += (joined.empty() ? "" : ", ") + text;
  return joined.empty() ? "none" : joined;
}

// The pixel formats the camera can stream now; none known when it cannot list them.
std::optional<std::vector<std::string>> PixelFormatsOffered(Arena::IDevice& device) {
  GenApi::CEnumerationPtr const pixelFormat = device.GetNodeMap()->GetNode("PixelFormat");
  // An invalid node pointer (feature absent or not an enumeration) gives nullopt rather than an
  // empty list, so callers can tell an unknown list from one that offers nothing.
  if (!pixelFormat.IsValid()) return std::nullopt;
  GenApi::StringList_t entries;
  pixelFormat->GetSymbolics(entries);
  std::vector<std::string> offered;
  for (auto const& entry : entries) offered.emplace_back(entry.c_str(), entry.size());
  return offered;
}

// Refuses an output the camera cannot be set up for, instead of streaming
// whatever the camera keeps on sending.
void RequireOffered(Arena::IDevice& device, Output const& output) {
  std::optional<std::vector<std::string>> const offered = PixelFormatsOffered(device);
  auto const offers = [&](char const* cameraFormat) {
    return std::find(offered->begin(), offered->end(), cameraFormat) != offered->end();
  };
  // nullopt is tested first, so the lambda, which dereferences offered, only runs when a list
  // exists; with no list any output is let through.
  if (!offered || offers(output.cameraFormat)) return;
  // Gathers every output whose camera format is offered, so the message tells the caller what to
  // ask for instead.
  std::vector<std::string> possible;
  for (auto const& other : OUTPUTS) {
    if (offers(other.cameraFormat)) possible.emplace_back(other.name);
  }
  throw pelno::sdk::Exception(std::string("Camera cannot deliver pixel format ") + output.name + ": it needs " +
                                  output.cameraFormat + " from the camera, which offers " + Joined(*offered) +
                                  " (pixel formats it can deliver: " + Joined(possible) + ")",
                              pelno::sdk::UNABLE_TO_START);
}

}  // namespace

CameraConfig_Arena::CameraConfig_Arena(Arena::IDevice* device) : device(device) {}

Arena::IDevice* CameraConfig_Arena::RequireDevice(char const* operation) const {
  if (device == nullptr) ThrowNotConnected(std::string("CameraConfig_Arena::") + operation + ": Camera not connected");
  return device;
}

// With no device it answers false instead of throwing as the other methods do.
bool CameraConfig_Arena::HasWriteAccess() {
  if (device == nullptr) return false;
  try {
    Arena::ExecuteNode(device->GetNodeMap(), "TimestampLatch");
    return true;
  } catch (GenICam::GenericException const&) {
    return false;
  }
}

double CameraConfig_Arena::GetExposureTimeUs() const { return GetNodeValue<double>("ExposureTime"); }

void CameraConfig_Arena::CheckConfiguration() {
  // Only TriggerSource is compared with its reset value; a failed read throws instead of warning.
  if (GetNodeValue<GenICam::gcstring>("TriggerSource") != "Line2") {
    PELNO_LOG(Severity::WARNING,
              L"Detected atypical configuration. If you experience errors, try using 'ResetConfiguration()'.");
  }
}

void CameraConfig_Arena::InitialConfiguration() {
  // Without write access each write below would fail and be logged one by one, so the whole setup
  // is skipped.
  if (!HasWriteAccess()) {
    PELNO_LOG(Severity::WARNING, L"No write access to camera nodes, skipping configuration.");
    return;
  }
  // The true flag sends these three writes to the stream node map rather than the camera's feature
  // map.
  SetNodeValue<GenICam::gcstring>("StreamBufferHandlingMode", "NewestOnly", true);
  SetNodeValue<bool>("StreamAutoNegotiatePacketSize", true, true);
  SetNodeValue<bool>("StreamPacketResendEnable", true, true);
  // Lets another application take control of the camera; a failure here ends the connect.
  Arena::SetNodeValue<int64_t>(device->GetTLDeviceNodeMap(), "CcpSwitchoverKey", switchoverKey);
}

void CameraConfig_Arena::ResetConfiguration() {
  // The device is checked before the log line. After that, each failing write is only logged, so a
  // reset can finish partly applied.
  RequireDevice("ResetConfiguration");
  PELNO_LOG(Severity::INFO, L"Resetting camera configuration to default values");
  SetNodeValue<GenICam::gcstring>("PixelFormat", "BayerRG12", false);
  SetNodeValue<GenICam::gcstring>("TriggerOverlap", "PreviousFrame", false);
  SetNodeValue<GenICam::gcstring>("AcquisitionMode", "Continuous", false);
  SetNodeValue<bool>("AcquisitionFrameRateEnable", true, false);
  SetNodeValue<double>("AcquisitionFrameRate", 21.0, false);
  SetNodeValue<bool>("AcquisitionFrameRateLinkLimitEnable", false, false);
  SetNodeValue<double>("TriggerDelay", 0.0, false);
  SetNodeValue<GenICam::gcstring>("ExposureAuto", "Continuous", false);
  // The automatic limit is turned off so that the lower and upper limits written next bound the
  // continuous auto exposure.
  SetNodeValue<GenICam::gcstring>("ExposureAutoLimitAuto", "Off", false);
  SetNodeValue<double>("ExposureAutoLowerLimit", 25.952, false);
  SetNodeValue<double>("ExposureAutoUpperLimit", 46000.0, false);
  SetNodeValue<GenICam::gcstring>("TriggerMode", "On", false);
  SetNodeValue<GenICam::gcstring>("TriggerSource", "Line2", false);
  // Again after mode and source: some cameras reset the overlap when those change.
  SetNodeValue<GenICam::gcstring>("TriggerOverlap", "PreviousFrame", false);
  SetNodeValue<GenICam::gcstring>("GainAuto", "Off", false);
  SetNodeValue<double>("Gain", 4.0, false);
  SetNodeValue<bool>("BalanceWhiteEnable", true, false);
  SetNodeValue<GenICam::gcstring>("BalanceWhiteAuto", "Continuous", false);
}

void CameraConfig_Arena::OptimizeBandwidth(pelno::sdk::PixelFormat outputFormat) {
  if (!HasWriteAccess()) {
    PELNO_LOG(Severity::WARNING, L"Cannot optimize bandwidth due to lack of write access to camera nodes.");
    return;
  }
  try {
    SetNodeValue<GenICam::gcstring>("StreamBufferHandlingMode", "NewestOnly", true);
    SetNodeValue<bool>("StreamAutoNegotiatePacketSize", true, true);
    SetNodeValue<bool>("StreamPacketResendEnable", true, true);
    Output const* const output = std::find_if(std::begin(OUTPUTS), std::end(OUTPUTS),
                                              [outputFormat](Output const& o) { return o.format == outputFormat; });
    // An SDK format missing from OUTPUTS only gives a warning and leaves the camera's PixelFormat
    // as it is.
    if (output != std::end(OUTPUTS)) {
      // RequireOffered throws pelno::sdk::Exception, not a GenICam exception, so it passes the
      // catch below and reaches the caller. PixelFormat is written only once the format is known
      // to be offered.
      RequireOffered(*device, *output);
      SetNodeValue<GenICam::gcstring>("PixelFormat", output->cameraFormat, false);
    } else {
      PELNO_LOG(Severity::WARNING, L"Unexpected pixel format for bandwidth optimization: " +
                                       std::to_wstring(static_cast<unsigned>(outputFormat)));
    }
    PELNO_LOG(Severity::INFO, L"Camera bandwidth optimization settings applied.");
  } catch (GenICam::GenericException const& e) {
    PELNO_LOG(Severity::ERROR, L"Failed to optimize bandwidth: " + WidenLeniently(e.GetDescription()));
  }
}

// For example, exposureUs 10000 and delayCentreUs 15000 set TriggerDelay to 15000 − 5000 = 10000
// us. With delayCentreUs 4000, the result 4000 − 5000 is negative and the delay becomes 0.
void CameraConfig_Arena::SetFixedExposureTime(unsigned int exposureUs, double delayCentreUs) {
  if (device == nullptr) ThrowNotConnected("Camera::SetExposureTimeUs: Camera not connected");
  SetNodeValue<GenICam::gcstring>("ExposureAuto", "Off", false);
  // The delay is cleared before the exposure is written and set again at the end, from the
  // exposure the camera actually took.
  SetNodeValue<double>("TriggerDelay", 0.0, false);
  SetNodeValue<double>("ExposureTime", static_cast<double>(exposureUs), false);
  // The camera may clamp or round the request.
  double const actual = GetExposureTimeUs();
  std::wostringstream changed;
  changed << L"Exposure changed to: " << actual << L" us";
  PELNO_LOG(Severity::INFO, changed.str());
  // The comparison is exact, so any clamping or rounding by the camera gives the warning.
  if (actual != static_cast<double>(exposureUs)) {
    std::wostringstream warning;
    warning << L"Requested exposure time " << exposureUs << L" us, but camera reports " << actual
            << L" us. This indicates that the requested exposure time is out of range for the current configuration."
            << L" Continuing with " << actual << L" us.";
    PELNO_LOG(Severity::WARNING, warning.str());
  }
  // Centre the exposure on delayCentreUs after the trigger, or start at the trigger if it is too long for that.
  SetNodeValue<double>("TriggerDelay", std::max(delayCentreUs - actual * 0.5, 0.0), false);
}

void CameraConfig_Arena::SetAutoExposureTime() {
  if (device == nullptr) ThrowNotConnected("Camera::SetAutoExposureTime: Camera not connected");
  // The delay returns to 0, undoing the centring done by SetFixedExposureTime.
  SetNodeValue<double>("TriggerDelay", 0.0, false);
  SetNodeValue<GenICam::gcstring>("ExposureAuto", "Continuous", false);
}

template <typename T>
T CameraConfig_Arena::GetNodeValue(std::string const& name) const {
  Arena::IDevice* const camera = RequireDevice("GetNodeValue");
  try {
    return Arena::GetNodeValue<T>(camera->GetNodeMap(), GenICam::gcstring(name.c_str()));
  } catch (GenICam::GenericException const& e) {
    // QV_ERROR never returns and throws with UNKNOWN_ERROR, carrying the GenICam description in
    // its message; that is why no value follows the catch.
    QV_ERROR("CameraConfig_Arena::GetNodeValue: Failed to get '" + name +
             "' (ignoring and continuing). Details: " + e.GetDescription());
  }
}

template <typename T>
void CameraConfig_Arena::SetNodeValue(std::string const& name, T const& value, bool streamNodeMap) {
  Arena::IDevice* const camera = RequireDevice("SetNodeValue");
  try {
    // True selects the transport-layer stream map; false selects the camera's own feature map.
    GenApi::INodeMap* const map = streamNodeMap ? camera->GetTLStreamNodeMap() : camera->GetNodeMap();
    Arena::SetNodeValue<T>(map, GenICam::gcstring(name.c_str()), value);
  } catch (GenICam::GenericException const& e) {
    // The failure is not thrown, so callers cannot tell a refused write. Where the value matters,
    // read the node back, as SetFixedExposureTime does.
    PELNO_LOG(Severity::ERROR, WidenLeniently("CameraConfig_Arena:: Failed to set '" + name +
                                              "' (ignoring and continuing). Details: " + e.GetDescription()));
  }
}

// Only these types are instantiated: any other T compiles against the header but fails to link.
template double CameraConfig_Arena::GetNodeValue<double>(std::string const&) const;
template bool CameraConfig_Arena::GetNodeValue<bool>(std::string const&) const;
template GenICam::gcstring CameraConfig_Arena::GetNodeValue<GenICam::gcstring>(std::string const&) const;
template void CameraConfig_Arena::SetNodeValue<double>(std::string const&, double const&, bool);
template void CameraConfig_Arena::SetNodeValue<bool>(std::string const&, bool const&, bool);
template void CameraConfig_Arena::SetNodeValue<GenICam::gcstring>(std::string const&, GenICam::gcstring const&, bool);

}  // namespace pelno::camera
