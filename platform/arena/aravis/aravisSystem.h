#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArenaApi.h"
#include "aravisDevice.h"

namespace Arena {

// What discovery learned of one camera.
struct DeviceInfoData {
  std::string id;  // aravis's device id
  std::string address;
  std::string serial;
  std::string model;
  std::string vendor;
  std::string mac;
};

}  // namespace Arena

namespace ArenaAravis {

// The process's one system: GigE Vision discovery, and the devices opened through it.
class AravisSystem final : public Arena::ISystem {
 public:
  AravisSystem() = default;
  ~AravisSystem() override;
  AravisSystem(AravisSystem const&) = delete;
  AravisSystem& operator=(AravisSystem const&) = delete;

  // A GigE Vision discovery on every interface. aravis waits its own fixed time for
  // answers; the timeout is not used.
  bool UpdateDevices(uint64_t timeout) override;
  std::vector<Arena::DeviceInfo> GetDevices() override;
  // Opens the camera by its address (a unicast request, no broadcast).
  Arena::IDevice* CreateDevice(Arena::DeviceInfo deviceInfo) override;
  void DestroyDevice(Arena::IDevice* pDevice) override;

 private:
  // aravis's interfaces and device list are process-wide: discovery and opening take turns.
  std::mutex aravisMutex;
  std::mutex mutex;
  std::vector<Arena::DeviceInfo> devices;
  std::map<Arena::IDevice*, std::unique_ptr<AravisDevice>> created;
};

}  // namespace ArenaAravis
