#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelno/sdk/sensorFactory.h"
#include "support/cameraSinks.h"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/recorder.h"

namespace pelno::test {

using namespace std::chrono_literals;

// Collects the point clouds a sensor delivers. While held, a delivery blocks
// (bounded) until Release, so the ring behind it fills.
class PointCloudSink {
 public:
  static constexpr auto HOLD_LIMIT = 10s;

  std::function<void(std::unique_ptr<pelno::sdk::IPointCloud>)> Callback() {
    return [this](std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
      std::unique_lock<std::mutex> lock(mutex);
      if (held) {
        blocked = true;
        changed.notify_all();
        changed.wait_for(lock, HOLD_LIMIT, [this] { return !held; });
        blocked = false;
      }
      clouds.push_back(std::move(cloud));
      changed.notify_all();
    };
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
  }
  bool WaitUntilBlocked(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return blocked; });
  }
  bool WaitForCount(size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return clouds.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return clouds.size();
  }
  std::vector<std::unique_ptr<pelno::sdk::IPointCloud>> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(clouds);
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool blocked = false;
  std::vector<std::unique_ptr<pelno::sdk::IPointCloud>> clouds;
};

// A fake sensor that answers like a sensor, and sinks for every sensor callback.
class SensorFactoryTest : public ::testing::Test {
 protected:
  static constexpr uint32_t SERIAL = 0x12345678;
  // Taken by no handler: the sensor only logs it.
  static constexpr uint32_t UNHANDLED_ID = 0x0FFF;

  using AlertEvent = std::pair<pelno::sdk::Alert, std::optional<bool>>;

  void SetUp() override { fake.AnswerLikeASensor(SERIAL); }

  void Wire(pelno::sdk::SensorFactory& factory) {
    factory.SetPointCloudCallback(clouds.Callback());
    factory.SetErrorCallback(errors.Callback());
    factory.SetAlertCallback([this](pelno::sdk::Alert alert, std::optional<bool> state) { alerts.Add({alert, state}); });
  }

  std::shared_ptr<pelno::sdk::ISensor> Build(pelno::sdk::SensorFactory& factory) {
    return factory.Build("127.0.0.1", fake.Port());
  }

  // With the sinks as callbacks; the factory is gone when it returns.
  std::shared_ptr<pelno::sdk::ISensor> BuildWired() {
    pelno::sdk::SensorFactory factory;
    Wire(factory);
    return Build(factory);
  }

  // Returns once the sensor has dispatched everything the fake sensor sent before.
  void Barrier() {
    std::wstring const unhandled = L"Received message " + std::to_wstring(UNHANDLED_ID);
    size_t const before = log.Count(unhandled);
    fake.SendFrame(UNHANDLED_ID, {0});
    ASSERT_TRUE(WaitUntil([&] { return log.Count(unhandled) > before; }));
  }

  LogCapture log;
  FakeSensor fake;
  PointCloudSink clouds;
  ErrorSink errors;
  Recorder<AlertEvent> alerts;
};

}  // namespace pelno::test
