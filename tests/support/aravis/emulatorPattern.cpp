/*
 * Produces the bytes of a chosen frame of aravis's fake-camera test pattern at a given size, pixel
 * format, exposure and gain. The constructor builds an emulator from a GenICam file. Frame writes
 * the emulator's registers directly and steps its frame counter with one-pixel frames until the
 * last id produced is the one just before the request. It then fills a full-size buffer, whose id
 * must equal the request. The counter lives in the one camera, so successive calls on the same
 * object start from where the last one stopped.
 */
#include "support/aravis/emulatorPattern.h"

#include <stdexcept>
#include <string>

namespace pelno::test {

namespace {

using Buffer = std::unique_ptr<ArvBuffer, void (*)(gpointer)>;

// The emulator's frame counter runs from 1 to 65535 and wraps.
constexpr unsigned FRAME_IDS = 65535;

}  // namespace

// Throws when aravis returns no camera.
EmulatorPattern::EmulatorPattern(std::filesystem::path const& genicamFile)
    : camera(arv_fake_camera_new_full("PATTERN", genicamFile.c_str()), g_object_unref) {
  if (!camera) throw std::runtime_error("aravis made no camera emulator");
}

std::vector<uint8_t> EmulatorPattern::Frame(Settings const& settings, uint64_t frameId) {
  ArvFakeCamera* const fake = camera.get();
  auto const set = [fake](uint32_t address, uint32_t value) {
    if (!arv_fake_camera_write_register(fake, address, value)) {
      throw std::runtime_error("the emulator took no value at " + std::to_string(address));
    }
  };
  // Only ids 1 to 65535 are accepted.
  if (frameId == 0 || frameId > FRAME_IDS) throw std::logic_error("no emulator frame has id " + std::to_string(frameId));
  // Its counter is advanced on one-pixel frames to the id before, then the frame is filled.
  set(ARV_FAKE_CAMERA_REGISTER_WIDTH, 1);
  set(ARV_FAKE_CAMERA_REGISTER_HEIGHT, 1);
  set(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, ARV_PIXEL_FORMAT_MONO_8);
  // Frame 1 follows 65535 because the counter wraps, e.g. 1 gives 65535 and 10 gives 9.
  uint64_t const previous = frameId == 1 ? FRAME_IDS : frameId - 1;
  // Sixteen bytes hold the single Mono8 pixel of each probe frame.
  Buffer probe(arv_buffer_new_allocate(16), g_object_unref);
  // At most 65536 fills, one more than a full cycle. If the id before is never seen, the check
  // after the real fill reports it.
  for (unsigned step = 0; step <= FRAME_IDS; ++step) {
    arv_fake_camera_fill_buffer(fake, probe.get(), nullptr);
    if (arv_buffer_get_frame_id(probe.get()) == previous) break;
  }
  set(ARV_FAKE_CAMERA_REGISTER_WIDTH, settings.width);
  set(ARV_FAKE_CAMERA_REGISTER_HEIGHT, settings.height);
  set(ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, settings.pixelFormat);
  set(ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, settings.exposureUs);
  set(ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, settings.gainRaw);
  // Room for the widest format the emulator has (RGB8, Mono16).
  Buffer buffer(arv_buffer_new_allocate(std::size_t{settings.width} * settings.height * 4), g_object_unref);
  arv_fake_camera_fill_buffer(fake, buffer.get(), nullptr);
  if (arv_buffer_get_frame_id(buffer.get()) != frameId) {
    throw std::logic_error("the emulator's pattern has no frame " + std::to_string(frameId));
  }
  std::size_t filled = 0;
  // Only the bytes the emulator filled are copied, not the whole allocation.
  auto const* data = static_cast<uint8_t const*>(arv_buffer_get_image_data(buffer.get(), &filled));
  return std::vector<uint8_t>(data, data + filled);
}

}  // namespace pelno::test
