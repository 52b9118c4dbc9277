/*
 * A simulated Arena image factory plus node-access helpers. Simulator::factoryImages, keyed by the
 * IImage pointer, owns every image the factory returns, and each lives until Destroy erases it.
 * Create logs its arguments first, and each operation then consults the failure injected for it,
 * which can throw or make it return null or zero. The node-access functions cast the node map to
 * SimNodeMap and forward reads, writes and commands to its owner, passing the map's kind and the
 * expected feature type.
 */
#include "simulator.h"

namespace Arena {

namespace {

using ArenaSim::FactoryFailure;
using ArenaSim::FactoryOperation;
using ArenaSim::detail::SimImage;
using ArenaSim::detail::Simulator;

// True when the caller is to get null instead of an image.
bool ApplyInjectedFailure(Simulator& simulator, FactoryOperation operation) {
  // Throw raises the injected text, or a default message when that text is empty; ReturnNull
  // returns true, and anything else returns false.
  auto const index = static_cast<std::size_t>(operation);
  switch (simulator.factoryFailure[index]) {
    case FactoryFailure::Throw:
      ArenaSim::detail::ThrowGeneric(simulator.factoryFailureText[index].empty() ? "Simulated image factory failure"
                                                                                 : simulator.factoryFailureText[index]);
    case FactoryFailure::ReturnNull: return true;
    default: return false;
  }
}

// Ownership moves into factoryImages and the raw pointer goes back to the caller; the caller must
// hold simulator.mutex.
IImage* Register(Simulator& simulator, std::unique_ptr<SimImage> image) {
  IImage* const result = image.get();
  simulator.factoryImages.emplace(result, std::move(image));
  return result;
}

}  // namespace

IImage* ImageFactory::Create(uint8_t const* pData, std::size_t dataSize, std::size_t width, std::size_t height,
                             uint64_t pixelFormat) {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  // Recorded before the failure check and before ImageOfBytes validates, so calls that fail or
  // pass bad arguments still show up in FactoryCreateCalls.
  simulator.createCalls.push_back({dataSize, width, height, pixelFormat});
  if (ApplyInjectedFailure(simulator, FactoryOperation::Create)) return nullptr;
  return Register(simulator, ArenaPixels::ImageOfBytes(pData, dataSize, width, height, pixelFormat));
}

IImage* ImageFactory::Convert(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/) {
  auto& simulator = Simulator::Instance();
  {
    std::lock_guard<std::mutex> lock(simulator.mutex);
    // The check and the registration take the mutex separately, so the conversion itself runs
    // without the mutex held.
    if (ApplyInjectedFailure(simulator, FactoryOperation::Convert)) return nullptr;
  }
  // Throws for a null source or an unsupported conversion, before anything is registered.
  auto image = ArenaPixels::ConvertedImage(pImage, pixelFormat);
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return Register(simulator, std::move(image));
}

std::size_t ImageFactory::ConvertInto(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/,
                                      uint8_t* pDestination, std::size_t size) {
  auto& simulator = Simulator::Instance();
  {
    std::lock_guard<std::mutex> lock(simulator.mutex);
    // A ReturnNull failure injected for Convert makes this report 0 bytes written.
    if (ApplyInjectedFailure(simulator, FactoryOperation::Convert)) return 0;
  }
  return ArenaPixels::ConvertImageInto(pImage, pixelFormat, pDestination, size);
}

IImage* ImageFactory::Copy(IImage* pImage) {
  if (pImage == nullptr) ArenaSim::detail::ThrowInvalidArgument("The image to copy is null");
  // A copy is a conversion to the image's own format, so a failure injected for Convert also hits
  // Copy. The copy is registered like any other image and must be destroyed.
  return Convert(pImage, pImage->GetPixelFormat());
}

void ImageFactory::Destroy(IImage* pImage) {
  // A null image is ignored.
  if (pImage == nullptr) return;
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  auto const found = simulator.factoryImages.find(pImage);
  // Destroying an image twice, or one the factory did not make, throws.
  if (found == simulator.factoryImages.end()) {
    ArenaSim::detail::ThrowInvalidArgument("The image was not made by the image factory");
  }
  simulator.factoryImages.erase(found);
}

// Node access

namespace {

using ArenaSim::detail::FeatureType;
using ArenaSim::detail::SimNodeMap;

// dynamic_cast yields null both for a null map and for one that is not a SimNodeMap, so either
// case throws with the same message.
SimNodeMap& RequireMap(GenApi::INodeMap* pNodeMap) {
  auto* map = dynamic_cast<SimNodeMap*>(pNodeMap);
  if (map == nullptr) ArenaSim::detail::ThrowInvalidArgument("The node map is null");
  return *map;
}

template <typename T>
T Read(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, FeatureType type) {
  auto& map = RequireMap(pNodeMap);
  // std::get<T> reads the returned variant as the type matching the one asked of owner.Read.
  return std::get<T>(map.owner.Read(map.kind, nodeName.c_str(), type));
}

void Write(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, ArenaSim::Value const& value,
           FeatureType type) {
  auto& map = RequireMap(pNodeMap);
  map.owner.Write(map.kind, nodeName.c_str(), value, type);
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
  // Text nodes are read as Enumeration features, and the std::string is copied into a gcstring.
  return Read<std::string>(pNodeMap, nodeName, FeatureType::Enumeration).c_str();
}

template <>
void SetNodeValue<double>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, double const& value) {
  Write(pNodeMap, nodeName, value, FeatureType::Float);
}
template <>
void SetNodeValue<bool>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, bool const& value) {
  Write(pNodeMap, nodeName, value, FeatureType::Boolean);
}
template <>
void SetNodeValue<int64_t>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, int64_t const& value) {
  Write(pNodeMap, nodeName, value, FeatureType::Integer);
}
template <>
void SetNodeValue<GenICam::gcstring>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName,
                                     GenICam::gcstring const& value) {
  // gcstring values are likewise written as Enumeration features.
  Write(pNodeMap, nodeName, std::string(value.c_str()), FeatureType::Enumeration);
}

void ExecuteNode(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  auto& map = RequireMap(pNodeMap);
  map.owner.Execute(map.kind, nodeName.c_str());
}

}  // namespace Arena
