#pragma once

// The Arena SDK surface that the camera code uses: the system, device discovery,
// devices with their streams and node maps, images and the image factory.
// Every failure is thrown as a GenICam::GenericException (or a subclass).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "GenICam.h"

namespace Arena {

class IImage;

class IBuffer {
 public:
  virtual uint8_t const* GetData() = 0;
  virtual std::size_t GetSizeFilled() = 0;
  virtual std::size_t GetSizeOfBuffer() = 0;
  virtual uint64_t GetFrameId() = 0;
  virtual bool HasImageData() = 0;
  virtual bool IsIncomplete() = 0;
  virtual IImage* AsImage() = 0;

 protected:
  // Buffers belong to a stream or to the image factory, never to the caller.
  virtual ~IBuffer() = default;
};

class IImage : public IBuffer {
 public:
  virtual std::size_t GetWidth() = 0;
  virtual std::size_t GetHeight() = 0;
  virtual uint64_t GetPixelFormat() = 0;  // PFNC code
  virtual std::size_t GetBitsPerPixel() = 0;
  virtual uint64_t GetTimestamp() = 0;
  virtual uint64_t GetTimestampNs() = 0;

 protected:
  ~IImage() override = default;
};

class IDevice {
 public:
  virtual void StartStream(std::size_t numBuffers = 10) = 0;
  virtual void StopStream() = 0;
  // Null, or the next image; throws GenICam::TimeoutException when none came within timeout ms.
  virtual IImage* GetImage(uint64_t timeout) = 0;
  virtual void RequeueBuffer(IBuffer* pBuffer) = 0;
  virtual GenApi::INodeMap* GetNodeMap() = 0;
  virtual GenApi::INodeMap* GetTLDeviceNodeMap() = 0;
  virtual GenApi::INodeMap* GetTLStreamNodeMap() = 0;
  virtual bool IsConnected() = 0;

 protected:
  virtual ~IDevice() = default;
};

struct DeviceInfoData;

class DeviceInfo {
 public:
  DeviceInfo() = default;
  explicit DeviceInfo(std::shared_ptr<DeviceInfoData> data);

  GenICam::gcstring ModelName();
  GenICam::gcstring VendorName();
  GenICam::gcstring SerialNumber();
  GenICam::gcstring IpAddressStr();
  GenICam::gcstring MacAddressStr();

  // Internal to the stand-in; the camera code never calls it.
  std::shared_ptr<DeviceInfoData> const& Data() const { return data; }

 private:
  std::shared_ptr<DeviceInfoData> data;
};

class ISystem {
 public:
  // Refreshes the device list; true when it holds at least one device.
  virtual bool UpdateDevices(uint64_t timeout) = 0;
  virtual std::vector<DeviceInfo> GetDevices() = 0;
  virtual IDevice* CreateDevice(DeviceInfo deviceInfo) = 0;
  virtual void DestroyDevice(IDevice* pDevice) = 0;

 protected:
  virtual ~ISystem() = default;
};

enum _EBayerAlgorithm {
  DirectionalInterpolation = 0,
  AdaptiveHomogeneityDirected = 1,
};
typedef _EBayerAlgorithm EBayerAlgorithm;

// Images made here are the caller's and go back through Destroy.
class ImageFactory {
 public:
  static IImage* Create(uint8_t const* pData, std::size_t dataSize, std::size_t width, std::size_t height,
                        uint64_t pixelFormat);
  static IImage* Copy(IImage* pImage);
  static IImage* Convert(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm bayerAlgo = DirectionalInterpolation);
  // Not the vendor's: the platforms built here add it, and say so with
  // PELNO_ARENA_CONVERT_INTO. Convert into the caller's buffer of `size` bytes instead
  // of a new image. Returns the bytes written, 0 where Convert would return null;
  // throws where Convert throws, and when the converted image would not fit.
  static std::size_t ConvertInto(IImage* pImage, uint64_t pixelFormat, EBayerAlgorithm bayerAlgo,
                                 uint8_t* pDestination, std::size_t size);
  static void Destroy(IImage* pImage);
};
#define PELNO_ARENA_CONVERT_INTO 1

// Typed feature access by name. Supported types: GetNodeValue for double, bool,
// int64_t and gcstring; SetNodeValue for the same four.
template <typename T>
T GetNodeValue(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);
template <typename T>
void SetNodeValue(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, T const& value);
void ExecuteNode(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);

template <>
double GetNodeValue<double>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);
template <>
bool GetNodeValue<bool>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);
template <>
int64_t GetNodeValue<int64_t>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);
template <>
GenICam::gcstring GetNodeValue<GenICam::gcstring>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName);
template <>
void SetNodeValue<double>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, double const& value);
template <>
void SetNodeValue<bool>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, bool const& value);
template <>
void SetNodeValue<int64_t>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName, int64_t const& value);
template <>
void SetNodeValue<GenICam::gcstring>(GenApi::INodeMap* pNodeMap, GenICam::gcstring const& nodeName,
                                     GenICam::gcstring const& value);

// One system per process: a second OpenSystem before CloseSystem throws.
ISystem* OpenSystem();
void CloseSystem(ISystem* pSystem);
GenICam::gcstring GetVersion();

}  // namespace Arena
