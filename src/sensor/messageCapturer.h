#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <vector>

#include "pelno/sdk/exception.h"
#include "sensor/iMessageHandler.h"

namespace pelno::utilities {

// Temporary handler of one request/response exchange: takes every message while
// registered, and hands the payload of the first one with the awaited ID to its
// future. Later messages with that ID are taken and ignored.
class MessageCapturer final : public pelno::sensor::IMessageHandler {
 public:
  explicit MessageCapturer(int responseMessageId);

  std::future<std::vector<uint8_t>> GetFuture();
  bool Handle(pelno::communication::QuorvantaMessage& message) override;
  // Ends the wait with `failure` instead, unless the response came first.
  void Fail(pelno::sdk::Exception const& failure);

 private:
  int responseMessageId;
  std::promise<std::vector<uint8_t>> promise;
  std::atomic<bool> fulfilled{false};
};

}  // namespace pelno::utilities
