#include <algorithm>
#include <sstream>

#include "simulator.h"

namespace Arena {

namespace {

using ArenaSim::FactoryFailure;
using ArenaSim::FactoryOperation;
using ArenaSim::detail::FindFormat;
using ArenaSim::detail::FormatInfo;
using ArenaSim::detail::SimImage;
using ArenaSim::detail::Simulator;

std::string Hex(uint64_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << code;
  return text.str();
}

// True when the caller is to get null instead of an image.
bool ApplyInjectedFailure(Simulator& simulator, FactoryOperation operation) {
  auto const index = static_cast<std::size_t>(operation);
  switch (simulator.factoryFailure[index]) {
    case FactoryFailure::Throw:
      ArenaSim::detail::ThrowGeneric(simulator.factoryFailureText[index].empty() ? "Simulated image factory failure"
                                                                                 : simulator.factoryFailureText[index]);
    case FactoryFailure::ReturnNull: return true;
    default: return false;
  }
}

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
  simulator.createCalls.push_back({dataSize, width, height, pixelFormat});
  if (ApplyInjectedFailure(simulator, FactoryOperation::Create)) return nullptr;
  if (pData == nullptr) ArenaSim::detail::ThrowInvalidArgument("The image data is null");
  if (width == 0 || height == 0) ArenaSim::detail::ThrowInvalidArgument("An image needs a width and a height");
  if (FindFormat(pixelFormat) == nullptr) {
    ArenaSim::detail::ThrowInvalidArgument("Unsupported pixel format " + Hex(pixelFormat));
  }
  // A short buffer is zero-padded to the size of the image, so nothing reads past it.
  std::vector<uint8_t> data(std::max(dataSize, ArenaSim::ImageSize(pixelFormat, width, height)), 0);
  std::copy_n(pData, dataSize, data.begin());
  SimImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  return Register(simulator, std::make_unique<SimImage>(properties, std::move(data), dataSize));
}

IImage* ImageFactory::Convert(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm /*bayerAlgo*/) {
  auto& simulator = Simulator::Instance();
  {
    std::lock_guard<std::mutex> lock(simulator.mutex);
    if (ApplyInjectedFailure(simulator, FactoryOperation::Convert)) return nullptr;
  }
  if (pImage == nullptr) ArenaSim::detail::ThrowInvalidArgument("The image to convert is null");
  FormatInfo const* source = FindFormat(pImage->GetPixelFormat());
  FormatInfo const* target = FindFormat(pixelFormat);
  bool const toRgb = target != nullptr && !target->bayer && target->channels == 3;
  if (source == nullptr || target == nullptr || !(toRgb || source == target)) {
    ArenaSim::detail::ThrowInvalidArgument("Cannot convert from " + Hex(pImage->GetPixelFormat()) + " to " +
                                           Hex(pixelFormat));
  }
  std::size_t const width = pImage->GetWidth();
  std::size_t const height = pImage->GetHeight();
  if (width == 0 || height == 0) ArenaSim::detail::ThrowInvalidArgument("An image needs a width and a height");
  std::vector<uint8_t> pixels =
      ArenaSim::detail::ConvertPixels(*source, pImage->GetData(), pImage->GetSizeFilled(), width, height, *target);
  SimImage::Properties properties;
  properties.width = width;
  properties.height = height;
  properties.pixelFormat = pixelFormat;
  properties.frameId = pImage->GetFrameId();
  properties.timestampNs = pImage->GetTimestampNs();
  std::size_t const filled = pixels.size();
  auto image = std::make_unique<SimImage>(properties, std::move(pixels), filled);
  std::lock_guard<std::mutex> lock(simulator.mutex);
  return Register(simulator, std::move(image));
}

IImage* ImageFactory::Copy(IImage* pImage) {
  if (pImage == nullptr) ArenaSim::detail::ThrowInvalidArgument("The image to copy is null");
  return Convert(pImage, pImage->GetPixelFormat());
}

void ImageFactory::Destroy(IImage* pImage) {
  if (pImage == nullptr) return;
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  auto const found = simulator.factoryImages.find(pImage);
  if (found == simulator.factoryImages.end()) {
    ArenaSim::detail::ThrowInvalidArgument("The image was not made by the image factory");
  }
  simulator.factoryImages.erase(found);
}

// Node access

namespace {

using ArenaSim::detail::FeatureType;
using ArenaSim::detail::SimNodeMap;

SimNodeMap& RequireMap(GenApi::INodeMap* pNodeMap) {
  auto* map = dynamic_cast<SimNodeMap*>(pNodeMap);
  if (map == nullptr) ArenaSim::detail::ThrowInvalidArgument("The node map is null");
  return *map;
}

template <typename T>
T Read(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, FeatureType type) {
  auto& map = RequireMap(pNodeMap);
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
  Write(pNodeMap, nodeName, std::string(value.c_str()), FeatureType::Enumeration);
}

void ExecuteNode(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName) {
  auto& map = RequireMap(pNodeMap);
  map.owner.Execute(map.kind, nodeName.c_str());
}

}  // namespace Arena
