#pragma once

#include <arv.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace pelno::test {

// The pixels aravis's camera emulator fills a frame with, made by the emulator's
// own fill function on a camera of its own (off the network), for comparing with
// what arrived over GVSP. The fill depends on the frame id, the size, the pixel
// format, the exposure and the gain.
class EmulatorPattern {
 public:
  struct Settings {
    uint32_t width;
    uint32_t height;
    uint32_t pixelFormat;
    uint32_t exposureUs = 10000;  // the emulator's default
    uint32_t gainRaw = 0;
  };

  explicit EmulatorPattern(std::filesystem::path const& genicamFile);

  std::vector<uint8_t> Frame(Settings const& settings, uint64_t frameId);

 private:
  std::unique_ptr<ArvFakeCamera, void (*)(gpointer)> camera;
};

}  // namespace pelno::test
