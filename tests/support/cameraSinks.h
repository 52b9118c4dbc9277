#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/image.h"

namespace pelno::test {

// Collects the images a camera delivers. While held, a delivery blocks (bounded)
// until Release or until the release condition given to Hold holds.
class ImageSink {
 public:
  std::function<void(std::unique_ptr<pelno::sdk::IImage>)> Callback();

  void Hold(std::function<bool()> releaseWhen = nullptr);
  void Release();
  // A delivery is waiting in the hold.
  bool WaitUntilBlocked(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::size_t Count() const;
  void Clear();
  std::vector<pelno::sdk::ImageMetaData> MetaData() const;
  std::vector<uint8_t> PixelData(std::size_t index) const;

 private:
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<pelno::sdk::IImage>> images;
  std::function<bool()> releaseWhen;
  std::atomic<bool> held{false};
  std::atomic<bool> blocked{false};
};

// Collects what reaches a camera's error callback.
class ErrorSink {
 public:
  struct Error {
    pelno::sdk::SensorError code;
    std::string text;
  };

  std::function<void(pelno::sdk::Exception const&)> Callback();
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<Error> Errors() const;

 private:
  mutable std::mutex mutex;
  std::vector<Error> errors;
};

}  // namespace pelno::test
