/*
 * Runs aravis's GigE Vision camera emulator inside the test process on loopback, with helpers
 * around it. The constructor checks that only loopback is present and builds the GeniCam text with
 * the driver features. It writes that text into its temporary folder, then Start creates the fake
 * camera from the file. Stop releases the camera, so a later Start builds a new one. With
 * twelve-bit mosaics, each new camera gets FillTwelveBitFrame as its fill callback, so a test can
 * compute the expected bytes with the static TwelveBitFrame.
 */
#include "support/aravis/gigeEmulator.h"

#include <net/if.h>

#include <fstream>
#include <stdexcept>

#include "support/aravis/emulatorGenicam.h"

namespace pelno::test {

namespace {

// Returns the same path so the call fits in a member initializer. The stream state is checked
// after writing, so a failed open and a failed write both throw.
std::filesystem::path Written(std::filesystem::path const& path, std::string const& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path.string());
  return path;
}

// Has the emulator's fill-callback signature. User data, exposure and gain are ignored, so the
// bytes depend only on the buffer's size and frame id and on the format passed in.
void FillTwelveBitFrame(ArvBuffer* buffer, void* /*data*/, guint32 /*exposureUs*/, guint32 /*gain*/,
                        ArvPixelFormat format) {
  // The emulator's own buffer, which it hands here to be filled: it made it as large
  // as this size and format take, and counts it filled only after.
  auto* const data = static_cast<uint8_t*>(const_cast<void*>(arv_buffer_get_data(buffer, nullptr)));
  // Built from the buffer's own width, height and frame id and the format handed in, so a test
  // calling TwelveBitFrame with the same arguments gets the same bytes.
  std::vector<uint8_t> const frame =
      GigEEmulator::TwelveBitFrame(static_cast<uint32_t>(arv_buffer_get_image_width(buffer)),
                                   static_cast<uint32_t>(arv_buffer_get_image_height(buffer)), format,
                                   arv_buffer_get_frame_id(buffer));
  std::copy(frame.begin(), frame.end(), data);
}

// Runs the loopback check before the description is built, so a constructor in a namespace with
// other interfaces throws before the file is written and before Start binds any port.
std::string CheckedGenicam(bool twelveBitMosaics) {
  RequireLoopbackOnly();
  return WithDriverFeatures(EmulatorGenicam(), twelveBitMosaics);
}

}  // namespace

// Unlike the constructor, this does not call RequireLoopbackOnly: it only writes the file for an
// emulator program started separately.
std::filesystem::path WriteEmulatorGenicam(std::filesystem::path const& folder, bool twelveBitMosaics) {
  return Written(folder / "emulator-genicam.xml", WithDriverFeatures(EmulatorGenicam(), twelveBitMosaics));
}

// arv_update_device_list runs a fresh discovery before the list is read. The address is compared
// as text, so it must be written exactly as aravis reports it.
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
  // if_nameindex returns an array ended by an entry whose index is 0. The unique_ptr frees it with
  // if_freenameindex on every path out, the throw included.
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> interfaces(if_nameindex(), if_freenameindex);
  if (!interfaces) throw std::runtime_error("cannot list the network interfaces");
  for (struct if_nameindex const* entry = interfaces.get(); entry->if_index != 0; ++entry) {
    // Any name other than "lo" throws, and the message carries that name.
    if (std::string(entry->if_name) != "lo") {
      throw std::runtime_error(std::string("interface ") + entry->if_name +
                               " is here: run GigE Vision tests in a network namespace of their own"
                               " (scripts/in-network-namespace.sh)");
    }
  }
}

// Members are built in declaration order: the temporary folder exists before genicamFile writes
// into it, and genicam, with its loopback check, is ready before it is written.
GigEEmulator::GigEEmulator(std::string serial, bool twelveBitMosaics)
    : serial(std::move(serial)),
      twelveBitMosaics(twelveBitMosaics),
      genicam(CheckedGenicam(twelveBitMosaics)),
      genicamFile(Written(folder.Path() / "emulator-genicam.xml", genicam)) {
  // A constructed emulator is already on the network. If Start throws, the constructor throws and
  // the destructor does not run.
  Start();
}

GigEEmulator::~GigEEmulator() { Stop(); }

// Resetting the pointer calls g_object_unref on the camera. A second Stop finds it null and does
// nothing.
void GigEEmulator::Stop() { camera.reset(); }

void GigEEmulator::Start() {
  // A running emulator is left as it is. Only after Stop does Start build a camera with fresh
  // state.
  if (camera) return;
  camera.reset(arv_gv_fake_camera_new_full(ADDRESS, serial.c_str(), genicamFile.c_str()));
  // A camera that was created but is not running is released before the throw, so the object stays
  // stopped and Start may be tried again.
  if (!camera || !arv_gv_fake_camera_is_running(camera.get())) {
    camera.reset();
    throw std::runtime_error("the GigE Vision camera emulator did not start on " + std::string(ADDRESS));
  }
  // Set on each new camera, because Stop discards the previous camera together with its pattern.
  if (twelveBitMosaics) {
    arv_fake_camera_set_fill_pattern(arv_gv_fake_camera_get_fake_camera(camera.get()), &FillTwelveBitFrame, nullptr);
  }
}

std::vector<uint8_t> GigEEmulator::TwelveBitFrame(uint32_t width, uint32_t height, uint32_t pfnc, uint64_t frameId) {
  // Bits 16 to 23 of a PFNC code hold the pixel size in bits. A size of 24 gives three 8-bit
  // samples per pixel; 12 and 16 both carry 12-bit samples; any other size gets one 8-bit sample.
  unsigned const bits = (pfnc >> 16) & 0xFF;
  bool const rgb = bits == 24;
  unsigned const sampleBits = bits == 12 || bits == 16 ? 12 : 8;
  std::vector<unsigned> samples;
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      for (unsigned c = 0; c < (rgb ? 3u : 1u); ++c) {
        // Example: frame 2, pixel (3, 1), channel 0 gives 3*7 + 1*13 + 2*5 = 44, which the 12-bit
        // mask 0xFFF leaves as 44. An 8-bit sample of 300 becomes 300 & 0xFF = 44.
        samples.push_back(static_cast<unsigned>((x * 7 + y * 13 + frameId * 5 + c) & ((1u << sampleBits) - 1)));
      }
    }
  }
  std::vector<uint8_t> bytes;
  if (bits == 12) {
    // GigE Vision packing: the high eight bits of each in the outer bytes, the low nibbles in the middle one.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      // With an odd sample count the last sample has no partner: its middle byte gets 0 in the
      // high nibble, and no third byte is written.
      unsigned const second = i + 1 < samples.size() ? samples[i + 1] : 0;
      // Example: samples 0xABC and 0x123 pack to 0xAB, 0x3C and 0x12.
      bytes.push_back(static_cast<uint8_t>(samples[i] >> 4));
      bytes.push_back(static_cast<uint8_t>((samples[i] & 0xF) | ((second & 0xF) << 4)));
      if (i + 1 < samples.size()) bytes.push_back(static_cast<uint8_t>(second >> 4));
    }
  } else {
    for (unsigned const sample : samples) {
      bytes.push_back(static_cast<uint8_t>(sample));
      // Sixteen-bit samples are written little-endian, low byte first.
      if (bits == 16) bytes.push_back(static_cast<uint8_t>(sample >> 8));
    }
  }
  // The emulator's payload: a last unpaired packed pixel keeps only its first byte.
  bytes.resize(std::size_t{width} * height * bits / 8);
  return bytes;
}

// Reads through the fake camera inside the GigE one, so no network traffic is involved.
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
  // Sets the GObject property "gvsp-lost-ratio". The ratio is passed on without a range check
  // here.
  g_object_set(camera.get(), "gvsp-lost-ratio", ratio, nullptr);
}

}  // namespace pelno::test
