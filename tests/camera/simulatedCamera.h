#pragma once

#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "camera/camera.h"
#include "pelno/sdk/camera.h"
#include "pelno/sdk/exception.h"
#include "support/cameraSinks.h"
#include "support/expectFailure.h"
#include "support/logCapture.h"

namespace pelno::test {

using namespace std::chrono_literals;

// Two simulated cameras on the network, the driver's target second.
class SimulatedCameraTest : public ::testing::Test {
 protected:
  static constexpr char const* IP = "192.168.10.3";
  static constexpr char const* SERIAL = "CAM-0002";
  static constexpr std::chrono::milliseconds WAIT = 5s;

  void SetUp() override {
    ArenaSim::Reset();
    // Keeps each Stop between frames short.
    ArenaSim::LimitImageWait(20ms);
    other.emplace(ArenaSim::AddCamera("192.168.10.2", "CAM-0001"));
    target.emplace(ArenaSim::AddCamera(IP, SERIAL));
  }
  void TearDown() override {
    camera.reset();
    ArenaSim::Reset();
  }

  // A connected camera with the sinks as its callbacks, not streaming.
  pelno::camera::Camera& Connected(pelno::sdk::PixelFormat format = pelno::sdk::BayerRG12, unsigned long bound = 10,
                                   bool withErrorCallback = true) {
    camera = std::make_unique<pelno::camera::Camera>(IP, bound);
    camera->SetImageCallback(images.Callback());
    if (withErrorCallback) camera->SetErrorCallback(errors.Callback());
    camera->SetImageOutputFormat(format);
    camera->Initialize();
    return *camera;
  }
  pelno::camera::Camera& Streaming(pelno::sdk::PixelFormat format = pelno::sdk::BayerRG12, unsigned long bound = 10) {
    Connected(format, bound).Start(pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS);
    return *camera;
  }
  // Every queued frame has been taken in and its buffer handed back.
  void Drain() { ASSERT_TRUE(target->WaitUntilDrained(WAIT)); }

  LogCapture log;
  std::optional<ArenaSim::SimulatedCamera> other;
  std::optional<ArenaSim::SimulatedCamera> target;
  ImageSink images;
  ErrorSink errors;
  std::unique_ptr<pelno::camera::Camera> camera;
};

}  // namespace pelno::test
