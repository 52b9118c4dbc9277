/*
 * Implements the simulated system and discovery. OpenSystem creates the one SimSystem after adding
 * cameras listed in the environment. UpdateDevices snapshots the network into DeviceInfo values,
 * and CreateDevice opens the camera behind one and owns the resulting SimDevice. DestroyDevice,
 * DestroyAllDevices and CloseSystem close them again. Each takes a mutex only to copy or move
 * state, then calls into CameraState after releasing it; DeviceInfo's accessors throw on an empty
 * snapshot.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "simulator.h"

namespace ArenaSim::detail {

Simulator& Simulator::Instance() {
  static Simulator instance;
  return instance;
}

// Closes the cameras of any devices still created when the process ends.
Simulator::~Simulator() {
  if (system) system->DestroyAllDevices();
}

// Copies the network under the simulator's lock, builds the snapshots with no lock held, then
// replaces devices under the system's lock; returns true when at least one camera was found. The
// timeout is ignored.
bool SimSystem::UpdateDevices(uint64_t /*timeout*/) {
  std::vector<std::shared_ptr<CameraState>> cameras;
  {
    auto& simulator = Simulator::Instance();
    std::lock_guard<std::mutex> lock(simulator.mutex);
    cameras = simulator.network;
  }
  std::vector<Arena::DeviceInfo> found;
  for (auto const& camera : cameras) {
    auto data = std::make_shared<Arena::DeviceInfoData>();
    data->camera = camera;
    data->ip = camera->ip;
    data->serial = camera->serial;
    found.emplace_back(std::move(data));
  }
  std::lock_guard<std::mutex> lock(mutex);
  devices = std::move(found);
  return !devices.empty();
}

std::vector<Arena::DeviceInfo> SimSystem::GetDevices() {
  std::lock_guard<std::mutex> lock(mutex);
  return devices;
}

// Opens the camera before recording the device, so a throwing Open leaves nothing in created.
Arena::IDevice* SimSystem::CreateDevice(Arena::DeviceInfo deviceInfo) {
  auto const& data = deviceInfo.Data();
  if (!data) ThrowInvalidArgument("The device info is empty");
  // The weak pointer expires once nothing else holds the camera, for example after it leaves the
  // network with no device open on it.
  auto camera = data->camera.lock();
  if (!camera) ThrowGeneric("Device " + data->serial + " is no longer on the network");
  camera->Open();
  auto device = std::make_unique<SimDevice>(std::move(camera));
  Arena::IDevice* const result = device.get();
  std::lock_guard<std::mutex> lock(mutex);
  created.emplace(result, std::move(device));
  return result;
}

// Moves the device out under the lock and closes its camera after releasing it, so Close never
// runs with this mutex held; an unknown pointer throws InvalidArgument.
void SimSystem::DestroyDevice(Arena::IDevice* pDevice) {
  std::unique_ptr<SimDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto const found = created.find(pDevice);
    if (found == created.end()) ThrowInvalidArgument("The device was not created by this system");
    device = std::move(found->second);
    created.erase(found);
  }
  device->camera->Close();
}

// Empties created under the lock by swapping, then closes every camera; the devices are destroyed
// when all goes out of scope.
void SimSystem::DestroyAllDevices() {
  std::map<Arena::IDevice*, std::unique_ptr<SimDevice>> all;
  {
    std::lock_guard<std::mutex> lock(mutex);
    all.swap(created);
  }
  for (auto& entry : all) entry.second->camera->Close();
}

namespace {

// ARENA_SIM_CAMERAS: "ip,serial[,fps];..."
void AddCamerasFromEnvironment(Simulator& simulator) {
  // The caller holds simulator.mutex. With no variable set nothing is added; for example
  // "a,S1;b,S2,30" adds two cameras, the second with a generator at 30 frames per second.
  char const* text = std::getenv(CAMERAS_VARIABLE);
  if (text == nullptr) return;
  std::vector<std::shared_ptr<CameraState>> cameras;
  std::istringstream entries(text);
  std::string entry;
  while (std::getline(entries, entry, ';')) {
    // Empty entries, as from a trailing ';', are skipped.
    if (entry.empty()) continue;
    std::istringstream fields(entry);
    std::string ip;
    std::string serial;
    std::string rate;
    std::getline(fields, ip, ',');
    std::getline(fields, serial, ',');
    std::getline(fields, rate, ',');
    if (ip.empty() || serial.empty())
      ThrowInvalidArgument(std::string(CAMERAS_VARIABLE) + ": bad entry '" + entry + "'");
    // A serial already on the network, or earlier in this list, is skipped without error, so the
    // first entry for a serial wins.
    auto const present = [&serial](auto const& camera) { return camera->serial == serial; };
    if (std::any_of(simulator.network.begin(), simulator.network.end(), present) ||
        std::any_of(cameras.begin(), cameras.end(), present)) {
      continue;
    }
    auto camera = std::make_shared<CameraState>(ip, serial);
    if (!rate.empty()) {
      // std::stod throws on text that is not a number; that and any std::exception from
      // StartGenerator become one InvalidArgument naming the entry.
      try {
        camera->StartGenerator(std::stod(rate));
      } catch (std::exception const&) {
        ThrowInvalidArgument(std::string(CAMERAS_VARIABLE) + ": bad frame rate in '" + entry + "'");
      }
    }
    cameras.push_back(std::move(camera));
  }
  // Cameras join the network only after every entry has parsed, so a bad entry adds none of the
  // list.
  simulator.network.insert(simulator.network.end(), cameras.begin(), cameras.end());
}

}  // namespace

}  // namespace ArenaSim::detail

namespace Arena {

using ArenaSim::detail::Simulator;

DeviceInfo::DeviceInfo(std::shared_ptr<DeviceInfoData> data) : data(std::move(data)) {}

namespace {
// Each DeviceInfo accessor goes through this, so an empty DeviceInfo throws instead of
// dereferencing null.
DeviceInfoData& Require(std::shared_ptr<DeviceInfoData> const& data) {
  if (!data) ArenaSim::detail::ThrowInvalidArgument("The device info is empty");
  return *data;
}
}  // namespace

GenICam::gcstring DeviceInfo::ModelName() {
  Require(data);
  return "Simulated GigE camera";
}

GenICam::gcstring DeviceInfo::VendorName() {
  Require(data);
  return "ArenaSim";
}

GenICam::gcstring DeviceInfo::SerialNumber() {
  auto& info = Require(data);
  // Only a camera still alive can fail this read; for a departed camera the serial comes straight
  // from the snapshot.
  if (auto camera = info.camera.lock()) camera->ThrowIfSerialReadFails();
  return info.serial.c_str();
}

GenICam::gcstring DeviceInfo::IpAddressStr() { return Require(data).ip.c_str(); }

// Builds a MAC from a fixed prefix and the low three bytes of the serial's hash, so one serial
// gives the same address throughout a run; 18 chars fit the 17 printed plus the terminator.
GenICam::gcstring DeviceInfo::MacAddressStr() {
  auto const hash = std::hash<std::string>{}(Require(data).serial);
  char text[18];
  std::snprintf(text, sizeof text, "1c:0f:af:%02x:%02x:%02x", static_cast<unsigned>(hash & 0xFF),
                static_cast<unsigned>((hash >> 8) & 0xFF), static_cast<unsigned>((hash >> 16) & 0xFF));
  return text;
}

// Fails with openFailure when it is set, and with LogicalError while a system is open; each
// successful open rereads the environment, skipping serials already present.
ISystem* OpenSystem() {
  auto& simulator = Simulator::Instance();
  std::lock_guard<std::mutex> lock(simulator.mutex);
  if (!simulator.openFailure.empty()) ArenaSim::detail::ThrowGeneric(simulator.openFailure);
  if (simulator.system) ArenaSim::detail::ThrowLogicalError("The system is already open");
  ArenaSim::detail::AddCamerasFromEnvironment(simulator);
  simulator.system = std::make_unique<ArenaSim::detail::SimSystem>();
  return simulator.system.get();
}

// Accepts only the pointer OpenSystem returned. The system leaves the simulator under the lock,
// and its devices are closed after the lock is released.
void CloseSystem(ISystem* pSystem) {
  std::unique_ptr<ArenaSim::detail::SimSystem> system;
  {
    auto& simulator = Simulator::Instance();
    std::lock_guard<std::mutex> lock(simulator.mutex);
    if (!simulator.system || pSystem != simulator.system.get()) {
      ArenaSim::detail::ThrowInvalidArgument("Not the open system");
    }
    system = std::move(simulator.system);
  }
  system->DestroyAllDevices();
}

GenICam::gcstring GetVersion() { return "1.0.0 (simulated)"; }

}  // namespace Arena
