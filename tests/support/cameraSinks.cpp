/*
 * Thread-safe collectors for a camera's image and error callbacks, which tests poll through
 * WaitUntil. ImageSink can hold deliveries: Hold stores a release condition and sets held. Each
 * callback then waits on the delivering thread until Release or the condition, and marks blocked
 * meanwhile so a test can see a delivery waiting. Images and errors are kept under a mutex, and
 * the readers return copies.
 */
#include "support/cameraSinks.h"

#include "support/logCapture.h"

namespace pelno::test {

std::function<void(std::unique_ptr<pelno::sdk::IImage>)> ImageSink::Callback() {
  return [this](std::unique_ptr<pelno::sdk::IImage> image) {
    // The condition is copied under the lock and called without it, so it may itself call Count or
    // other locked members.
    if (held) {
      std::function<bool()> condition;
      {
        std::lock_guard<std::mutex> lock(mutex);
        condition = releaseWhen;
      }
      blocked = true;
      // When this wait ends, released or not, the image is still stored below.
      WaitUntil([&] { return !held || (condition && condition()); });
      blocked = false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    images.push_back(std::move(image));
  };
}

// The condition is stored before held is set, so a delivery that sees held also sees the new
// condition.
void ImageSink::Hold(std::function<bool()> condition) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    releaseWhen = std::move(condition);
  }
  held = true;
}

void ImageSink::Release() { held = false; }

bool ImageSink::WaitUntilBlocked(std::chrono::milliseconds timeout) const {
  return WaitUntil([this] { return blocked.load(); }, timeout);
}

bool ImageSink::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([this, count] { return Count() >= count; }, timeout);
}

std::size_t ImageSink::Count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return images.size();
}

void ImageSink::Clear() {
  std::lock_guard<std::mutex> lock(mutex);
  images.clear();
}

std::vector<pelno::sdk::ImageMetaData> ImageSink::MetaData() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<pelno::sdk::ImageMetaData> result;
  for (auto const& image : images) result.push_back(image->GetMetaData());
  return result;
}

std::vector<uint8_t> ImageSink::PixelData(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex);
  // at throws std::out_of_range for an index that is not below Count.
  return images.at(index)->GetPixelData();
}

std::function<void(pelno::sdk::Exception const&)> ErrorSink::Callback() {
  return [this](pelno::sdk::Exception const& error) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back({error.GetType(), error.what()});
  };
}

bool ErrorSink::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [this, count] {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.size() >= count;
      },
      timeout);
}

std::vector<ErrorSink::Error> ErrorSink::Errors() const {
  std::lock_guard<std::mutex> lock(mutex);
  return errors;
}

}  // namespace pelno::test
