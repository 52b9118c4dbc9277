#pragma once

#include <arv.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/processFixtures.h"

namespace pelno::test {

// Throws std::runtime_error unless this process's network namespace has no interface
// but loopback: GigE Vision discovery broadcasts on every interface, and none of it
// may leave the machine (scripts/in-network-namespace.sh gives a namespace like that).
void RequireLoopbackOnly();

// Writes the emulator's description extended by the driver's features (and the
// 12-bit mosaics, when asked; see WithDriverFeatures) to folder/emulator-genicam.xml,
// for the emulator program (its -g); returns that file. Throws std::runtime_error
// when it cannot.
std::filesystem::path WriteEmulatorGenicam(std::filesystem::path const& folder, bool twelveBitMosaics = false);

// One GigE Vision discovery: whether a camera answers at address (as "127.0.0.1").
bool CameraAnswersAt(std::string const& address);

// aravis's GigE Vision camera emulator, in this process: it answers GVCP and streams
// GVSP on 127.0.0.1 from threads of its own, with the emulator's description
// extended by the driver's features (WithDriverFeatures), written to a file at run
// time. Needs a network namespace of its own (RequireLoopbackOnly): it binds the
// GigE Vision port.
class GigEEmulator {
 public:
  static constexpr char const* ADDRESS = "127.0.0.1";

  explicit GigEEmulator(std::string serial = "PELNO-EMU-1", bool twelveBitMosaics = false);
  ~GigEEmulator();
  GigEEmulator(GigEEmulator const&) = delete;
  GigEEmulator& operator=(GigEEmulator const&) = delete;

  // The camera leaves the network (its threads end, its sockets close), or comes
  // back with a fresh state.
  void Stop();
  void Start();

  std::string const& Serial() const { return serial; }
  std::filesystem::path const& GenicamFile() const { return genicamFile; }
  std::string const& Genicam() const { return genicam; }
  // A register as the emulated camera holds it (ARV_FAKE_CAMERA_REGISTER_*, or an
  // address of the added features). Throws std::logic_error while stopped.
  uint32_t Register(uint32_t address) const;
  // Drops that share of the stream's packets (0 to 1), as a lossy link would.
  void LosePackets(double ratio);

  // What an emulator with the 12-bit mosaics fills each frame with, in every
  // format, instead of the emulator's own pattern (which has no 12-bit layout):
  // sample (x, y) of frame n is x * 7 + y * 13 + n * 5, cut to the format's bits.
  static std::vector<uint8_t> TwelveBitFrame(uint32_t width, uint32_t height, uint32_t pfnc, uint64_t frameId);

 private:
  std::string const serial;
  bool const twelveBitMosaics;
  TemporaryFolder folder;
  std::string const genicam;
  std::filesystem::path const genicamFile;
  std::unique_ptr<ArvGvFakeCamera, void (*)(gpointer)> camera{nullptr, g_object_unref};
};

}  // namespace pelno::test
