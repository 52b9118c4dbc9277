#pragma once

#include <string>

#include "ArenaApi.h"
#include "emulatedFeatures.h"
#include "featureNodes.h"

namespace ArenaAravis {

class AravisDevice;

// One of a device's three node maps. The camera's is the device's own GenICam
// description, read and written through aravis; the stream's and the transport
// layer's are emulated by the backend.
class AravisNodeMap final : public GenApi::INodeMap {
 public:
  enum class Kind { Camera, Stream, TransportLayerDevice };

  AravisNodeMap(AravisDevice& device, Kind kind);
  ~AravisNodeMap() override;

  GenICam::gcstring GetDeviceName() override;
  GenApi::INode* GetNode(GenICam::gcstring const& Name) const override { return nodes.Get(Name); }

  FeatureValue Read(std::string const& name, FeatureType type);
  void Write(std::string const& name, FeatureValue const& value);
  void Execute(std::string const& name);

 private:
  AravisDevice& device;
  Kind const kind;
  ArenaPlatform::FeatureNodes nodes;
};

}  // namespace ArenaAravis
