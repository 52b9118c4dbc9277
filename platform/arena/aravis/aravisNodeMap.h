#pragma once

#include <map>
#include <memory>
#include <mutex>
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

  AravisNodeMap(AravisDevice& device, Kind kind);
  ~AravisNodeMap() override;

  GenICam::gcstring GetDeviceName() override;
  GenApi::INode* GetNode(GenICam::gcstring const& Name) const override;

  FeatureValue Read(std::string const& name, FeatureType type);
  void Write(std::string const& name, FeatureValue const& value);
  void Execute(std::string const& name);

 private:
  class Node;
  class EnumerationNode;

  AravisDevice& device;
  Kind const kind;
  // Made on first request and kept, as a node map keeps its nodes.
  mutable std::mutex nodesMutex;
  mutable std::map<std::string, std::unique_ptr<Node>> nodes;
  mutable std::map<std::string, std::unique_ptr<EnumerationNode>> enumerations;
};

}  // namespace ArenaAravis
