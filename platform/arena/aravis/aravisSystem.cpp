/*
 * Keeps the process's single open system, discovers GigE Vision cameras through aravis and owns
 * every device opened through it. Discovery and device opening take turns on aravisMutex because
 * aravis's list and interfaces are shared, while the device list and the map of created devices
 * sit under mutex. Devices are keyed by the IDevice pointer handed out, so DestroyDevice finds its
 * owner by that pointer. CloseSystem destroys the system, and with it any devices still open,
 * before shutting aravis down.
 */
#include "aravisSystem.h"

#include <arv.h>

#include <algorithm>

#include "errors.h"

namespace ArenaAravis {

namespace {

// Null aravis strings become empty, since constructing a std::string from null is undefined.
std::string Text(char const* text) { return text != nullptr ? text : ""; }

// aravis's device list is process-wide, and so is the one open system.
std::mutex systemMutex;
// Touched only under systemMutex, by OpenSystem and CloseSystem.
std::unique_ptr<AravisSystem> openSystem;

}  // namespace

AravisSystem::~AravisSystem() {
  // Devices are moved out under the lock and destroyed after it is released, so slow closes don't
  // hold it.
  std::map<Arena::IDevice*, std::unique_ptr<AravisDevice>> all;
  {
    std::lock_guard<std::mutex> lock(mutex);
    all.swap(created);
  }
  all.clear();
}

bool AravisSystem::UpdateDevices(uint64_t /*timeout*/) {
  std::vector<Arena::DeviceInfo> found;
  // aravisMutex stays held through the scan and while mutex is taken, so the lock order is
  // aravisMutex, then mutex.
  std::lock_guard<std::mutex> turn(aravisMutex);
  arv_update_device_list();
  unsigned const count = arv_get_n_devices();
  for (unsigned i = 0; i < count; ++i) {
    // USB3 Vision and other kinds have no address to be opened by.
    if (Text(arv_get_device_protocol(i)) != "GigEVision") continue;
    auto data = std::make_shared<Arena::DeviceInfoData>();
    data->id = Text(arv_get_device_id(i));
    data->address = Text(arv_get_device_address(i));
    data->serial = Text(arv_get_device_serial_nbr(i));
    data->model = Text(arv_get_device_model(i));
    data->vendor = Text(arv_get_device_vendor(i));
    data->mac = Text(arv_get_device_physical_id(i));
    found.emplace_back(std::move(data));
  }
  std::lock_guard<std::mutex> lock(mutex);
  devices = std::move(found);
  // The list is replaced, not merged: when aravis reports three devices of which one is GigE
  // Vision, the list holds one entry and true is returned.
  return !devices.empty();
}

std::vector<Arena::DeviceInfo> AravisSystem::GetDevices() {
  std::lock_guard<std::mutex> lock(mutex);
  return devices;
}

Arena::IDevice* AravisSystem::CreateDevice(Arena::DeviceInfo deviceInfo) {
  auto const& data = deviceInfo.Data();
  if (!data) ThrowInvalidArgument("The device info is empty");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Cameras are matched by address string, so a second open of the same address throws Access.
    bool const open = std::any_of(created.begin(), created.end(),
                                  [&](auto const& entry) { return entry.second->Address() == data->address; });
    if (open) ThrowAccess("The camera at " + data->address + " is already open");
  }
  std::unique_ptr<AravisDevice> device;
  {
    std::lock_guard<std::mutex> turn(aravisMutex);
    // Opened holding only aravisMutex, so GetDevices and DestroyDevice are not blocked while the
    // camera answers.
    device = std::make_unique<AravisDevice>(data->address);
  }
  Arena::IDevice* const result = device.get();
  std::lock_guard<std::mutex> lock(mutex);
  created.emplace(result, std::move(device));
  return result;
}

void AravisSystem::DestroyDevice(Arena::IDevice* pDevice) {
  std::unique_ptr<AravisDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto const found = created.find(pDevice);
    // A pointer not in the map, including one already destroyed, throws InvalidArgument.
    if (found == created.end()) ThrowInvalidArgument("The device was not created by this system");
    device = std::move(found->second);
    created.erase(found);
  }
  // Closed outside the lock: a camera that stopped answering takes aravis's control timeouts to close.
  device.reset();
}

}  // namespace ArenaAravis

namespace Arena {

DeviceInfo::DeviceInfo(std::shared_ptr<DeviceInfoData> data) : data(std::move(data)) {}

namespace {
DeviceInfoData const& Require(std::shared_ptr<DeviceInfoData> const& data) {
  // A default-constructed DeviceInfo has no data, so each accessor throws InvalidArgument for it.
  if (!data) ArenaAravis::ThrowInvalidArgument("The device info is empty");
  return *data;
}
}  // namespace

GenICam::gcstring DeviceInfo::ModelName() { return Require(data).model.c_str(); }
GenICam::gcstring DeviceInfo::VendorName() { return Require(data).vendor.c_str(); }
GenICam::gcstring DeviceInfo::SerialNumber() { return Require(data).serial.c_str(); }
GenICam::gcstring DeviceInfo::IpAddressStr() { return Require(data).address.c_str(); }
GenICam::gcstring DeviceInfo::MacAddressStr() { return Require(data).mac.c_str(); }

ISystem* OpenSystem() {
  std::lock_guard<std::mutex> lock(ArenaAravis::systemMutex);
  if (ArenaAravis::openSystem) ArenaAravis::ThrowLogicalError("The system is already open");
  ArenaAravis::openSystem = std::make_unique<ArenaAravis::AravisSystem>();
  return ArenaAravis::openSystem.get();
}

void CloseSystem(ISystem* pSystem) {
  std::unique_ptr<ArenaAravis::AravisSystem> system;
  {
    std::lock_guard<std::mutex> lock(ArenaAravis::systemMutex);
    // A null pointer, another pointer, or no open system at all throws.
    if (!ArenaAravis::openSystem || pSystem != ArenaAravis::openSystem.get()) {
      ArenaAravis::ThrowInvalidArgument("Not the open system");
    }
    system = std::move(ArenaAravis::openSystem);
  }
  system.reset();
  // aravis's interfaces and device list go with the system; the next open starts afresh.
  arv_shutdown();
}

GenICam::gcstring GetVersion() {
  std::string const version = "aravis " + std::to_string(arv_get_major_version()) + "." +
                              std::to_string(arv_get_minor_version()) + "." + std::to_string(arv_get_micro_version());
  return version.c_str();
}

}  // namespace Arena
