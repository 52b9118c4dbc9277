/*
 * Routes each node map's reads, writes and commands to its device together with the map's kind,
 * and implements the Arena typed node helpers on top of that. Each helper recovers the
 * AravisNodeMap from the generic INodeMap pointer and calls Read, Write or Execute on it, leaving
 * the work to the device.
 */
#include "aravisNodeMap.h"

#include "aravisDevice.h"
#include "errors.h"

namespace ArenaAravis {

// The lambdas capture the device by reference and the kind by copy, so the node set asks this
// map's device about this map's kind, and the device must outlive the map.
AravisNodeMap::AravisNodeMap(AravisDevice& device, Kind kind)
    : device(device),
      kind(kind),
      nodes([&device, kind](std::string const& name) { return device.IsEnumeration(kind, name); },
            [&device, kind](std::string const& name) { return device.AvailableEntries(kind, name); }) {}

AravisNodeMap::~AravisNodeMap() = default;

// The device's address serves as the name.
GenICam::gcstring AravisNodeMap::GetDeviceName() { return device.Address().c_str(); }

FeatureValue AravisNodeMap::Read(std::string const& name, FeatureType type) { return device.Read(kind, name, type); }

void AravisNodeMap::Write(std::string const& name, FeatureValue const& value) { device.Write(kind, name, value); }

void AravisNodeMap::Execute(std::string const& name) { device.Execute(kind, name); }

}  // namespace ArenaAravis

// The typed helpers of the Arena API, on whichever node map they are given.
namespace Arena {

namespace {

using ArenaAravis::AravisNodeMap;
using ArenaAravis::FeatureType;

AravisNodeMap& RequireMap(GenApi::INodeMap* pNodeMap) {
  // dynamic_cast yields null both for a null pointer and for a map of any other class, so either
  // one throws InvalidArgument.
  auto* map = dynamic_cast<AravisNodeMap*>(pNodeMap);
  if (map == nullptr) ArenaAravis::ThrowInvalidArgument("The node map is null");
  return *map;
}

template <typename T>
T Read(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, FeatureType type) {
  // The FeatureType picks which read the device does; std::get then takes the alternative T from
  // the returned value.
  return std::get<T>(RequireMap(pNodeMap).Read(nodeName.c_str(), type));
}

}  // namespace

template <>
double GetNodeValue<double>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  return Read<double>(pNodeMap, nodeName, FeatureType::Float);
}
template <>
bool GetNodeValue<bool>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  return Read<bool>(pNodeMap, nodeName, FeatureType::Boolean);
}
template <>
int64_t GetNodeValue<int64_t>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  return Read<int64_t>(pNodeMap, nodeName, FeatureType::Integer);
}
template <>
GenICam::gcstring GetNodeValue<GenICam::gcstring>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  return Read<std::string>(pNodeMap, nodeName, FeatureType::Text).c_str();
}

template <>
void SetNodeValue<double>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, double const& value) {
  // The value's C++ type picks the variant alternative: a double is written as Float, a bool as
  // Boolean, an int64_t as Integer.
  RequireMap(pNodeMap).Write(nodeName.c_str(), value);
}
template <>
void SetNodeValue<bool>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, bool const& value) {
  RequireMap(pNodeMap).Write(nodeName.c_str(), value);
}
template <>
void SetNodeValue<int64_t>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, int64_t const& value) {
  RequireMap(pNodeMap).Write(nodeName.c_str(), value);
}
template <>
void SetNodeValue<GenICam::gcstring>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName,
                                     GenICam::gcstring const& value) {
  // Built from pointer and length so the variant holds its std::string alternative, the Text type.
  RequireMap(pNodeMap).Write(nodeName.c_str(), std::string(value.c_str(), value.size()));
}

void ExecuteNode(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  RequireMap(pNodeMap).Execute(nodeName.c_str());
}

}  // namespace Arena
