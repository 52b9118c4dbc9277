#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pelno/sdk/pointCloud.h"
#include "sensor/iMessageHandler.h"

namespace pelno::sensor {

// Queues point-cloud messages in a fixed ring of message slots on the receive
// thread and hands them, decoded, to the client's callback on a delivery thread
// of its own, so a slow callback never stalls reception. While lines come more
// often than every 800 µs the delivery thread is not woken for each: it naps
// 800 µs whenever it finds the ring empty, so a line waits at most that long
// (and the kernel's wake-up) longer than a woken thread would take; lines that
// fill half the ring before the nap is over end it. When the ring is full
// new point clouds are dropped and counted. The first discard after 10 seconds
// without a report is reported at once; those that follow within the next 10
// seconds are reported together when they are up (within a tenth of a second,
// by a thread of its own that runs only while such a report is held, so a stuck
// callback cannot hold the report back), and any still unreported when the
// handler is destroyed.
class DataHandler final : public IMessageHandler {
 public:
  using PointCloudCallback = std::function<void(std::unique_ptr<pelno::sdk::IPointCloud>)>;
  // Time source of the discard reports, read on the receive and the report
  // thread; empty means the steady clock.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The ring holds slots - 1 point clouds; 0 slots behaves like 1 (every point cloud is dropped and counted).
  explicit DataHandler(unsigned long slots);
  DataHandler(unsigned long slots, Clock clock);
  // Point clouds still queued are not delivered; one being delivered completes first.
  // Released inside the point-cloud callback (or a log callback that a discard
  // report calls), it is torn down on that thread right after the callback returns.
  ~DataHandler();
  DataHandler(DataHandler const&) = delete;
  DataHandler& operator=(DataHandler const&) = delete;

  // Not synchronised with Handle or delivery: set before frames are dispatched.
  void SetPointCloudCallback(PointCloudCallback callback);

  bool Handle(pelno::communication::QuorvantaMessage& message) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::sensor
