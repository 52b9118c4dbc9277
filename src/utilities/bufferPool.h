#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pelno::utilities {

// Byte buffers that keep their capacity: whoever is done with one gives it back,
// on any thread, and the next Take returns it, so buffers of the sizes already
// seen need no new allocation, and their pages stay mapped. Keeps at most `limit`
// of them.
class BufferPool {
 public:
  explicit BufferPool(size_t limit) : limit(limit) { spare.reserve(limit); }
  BufferPool(BufferPool const&) = delete;
  BufferPool& operator=(BufferPool const&) = delete;

  // An empty buffer, with the capacity of one given back when there is one.
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> buffer = TakeAsGiven();
    buffer.clear();
    return buffer;
  }

  // A buffer of `size` bytes to be overwritten whole: one given back is shrunk to
  // it or grown, so only bytes it never held are zeroed; a new one when none is kept.
  std::vector<uint8_t> TakeSized(size_t size) {
    std::vector<uint8_t> buffer = TakeAsGiven();
    buffer.resize(size);
    return buffer;
  }

  // One given back as it was, or an empty one when none is kept.
  std::vector<uint8_t> TakeAsGiven() {
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }

  bool Empty() {
    std::lock_guard<std::mutex> lock(mutex);
    return spare.empty();
  }

  // A buffer without capacity, or one beyond the limit, is simply released (outside
  // the lock). Its bytes stay as they are, for TakeSized.
  void Give(std::vector<uint8_t>&& buffer) {
    if (buffer.capacity() == 0) return;
    std::vector<uint8_t> released;
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.size() < limit) {
      spare.push_back(std::move(buffer));
    } else {
      released.swap(buffer);
    }
  }

 private:
  std::mutex mutex;
  size_t const limit;
  std::vector<std::vector<uint8_t>> spare;
};

}  // namespace pelno::utilities
