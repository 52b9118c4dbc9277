#pragma once

#include <string>

#include "ArenaApi.h"
#include "emulatedFeatures.h"

namespace ArenaAravis {

class AravisDevice;

// One of a device's three node maps. The camera's is the device's own GenICam
// description, read and written through aravis; the stream's and the transport
// layer's are emulated by the backend.
class AravisNodeMap final : public GenApi::INodeMap {
 public:
  enum class Kind { Camera, Stream, TransportLayerDevice };

  AravisNodeMap(AravisDevice& device, Kind kind) : device(device), kind(kind) {}
  ~AravisNodeMap() override = default;

  GenICam::gcstring GetDeviceName() override;

  FeatureValue Read(std::string const& name, FeatureType type);
  void Write(std::string const& name, FeatureValue const& value);
  void Execute(std::string const& name);

 private:
  AravisDevice& device;
  Kind const kind;
};

}  // namespace ArenaAravis
