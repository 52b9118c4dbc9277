#include "support/aravis/gigeEmulator.h"

#include <net/if.h>

#include <fstream>
#include <stdexcept>

#include "support/aravis/emulatorGenicam.h"

namespace pelno::test {

namespace {

std::filesystem::path Written(std::filesystem::path const& path, std::string const& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
  return path;
}

std::string CheckedGenicam() {
  RequireLoopbackOnly();
  return WithDriverFeatures(EmulatorGenicam());
}

}  // namespace

std::filesystem::path WriteEmulatorGenicam(std::filesystem::path const& folder) {
  return Written(folder / "emulator-genicam.xml", WithDriverFeatures(EmulatorGenicam()));
}

bool CameraAnswersAt(std::string const& address) {
  arv_update_device_list();
  for (unsigned i = 0; i < arv_get_n_devices(); ++i) {
    // Null for a device that is not on the network.
    char const* const found = arv_get_device_address(i);
    if (found != nullptr && address == found) return true;
  }
  return false;
}

void RequireLoopbackOnly() {
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> interfaces(if_nameindex(), if_freenameindex);
  if (!interfaces) throw std::runtime_error("cannot list the network interfaces");
  for (struct if_nameindex const* entry = interfaces.get(); entry->if_index != 0; ++entry) {
    if (std::string(entry->if_name) != "lo") {
      throw std::runtime_error(std::string("interface ") + entry->if_name +
                               " is here: run GigE Vision tests in a network namespace of their own"
                               " (scripts/in-network-namespace.sh)");
    }
  }
}

GigEEmulator::GigEEmulator(std::string serial)
    : serial(std::move(serial)),
      genicam(CheckedGenicam()),
      genicamFile(Written(folder.Path() / "emulator-genicam.xml", genicam)) {
  Start();
}

GigEEmulator::~GigEEmulator() { Stop(); }

void GigEEmulator::Stop() { camera.reset(); }

void GigEEmulator::Start() {
  if (camera) return;
  camera.reset(arv_gv_fake_camera_new_full(ADDRESS, serial.c_str(), genicamFile.c_str()));
  if (!camera || !arv_gv_fake_camera_is_running(camera.get())) {
    camera.reset();
    throw std::runtime_error("the GigE Vision camera emulator did not start on " + std::string(ADDRESS));
  }
}

uint32_t GigEEmulator::Register(uint32_t address) const {
  if (!camera) throw std::logic_error("the emulator is stopped");
  guint32 value = 0;
  if (!arv_fake_camera_read_register(arv_gv_fake_camera_get_fake_camera(camera.get()), address, &value)) {
    throw std::runtime_error("the emulator has no register at " + std::to_string(address));
  }
  return value;
}

void GigEEmulator::LosePackets(double ratio) {
  if (!camera) throw std::logic_error("the emulator is stopped");
  g_object_set(camera.get(), "gvsp-lost-ratio", ratio, nullptr);
}

}  // namespace pelno::test
