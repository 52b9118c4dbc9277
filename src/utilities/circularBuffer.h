#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

#include "pelno/sdk/exception.h"

namespace pelno::utilities {

template <typename T>
class CircularBufferBase {
 public:
  virtual ~CircularBufferBase() = default;
  virtual size_t ContiguousReadableSize() const = 0;
  virtual size_t ContiguousWritableSize() const = 0;
  virtual void _PostWrite(size_t n) = 0;
};

// Fixed-capacity ring for one writer and one reader thread. Users work on
// `data` directly and move the indices themselves under `mutex`. The optional
// mirror area behind the ring repeats its first slots, so a run that wraps
// around the end can be written and read as one piece.
template <typename T>
class CircularBuffer : public CircularBufferBase<T> {
 public:
  CircularBuffer(size_t ringCapacity, size_t mirrorLength = 0)
      : data(nullptr), capacity(ringCapacity), readIndex(0), writeIndex(0), mirrorSize(mirrorLength) {
    // Index arithmetic is modulo capacity, and capacity + mirrorSize slots are allocated.
    if (ringCapacity == 0 || mirrorLength > std::numeric_limits<size_t>::max() - ringCapacity) {
      throw pelno::sdk::Exception(L"[CircularBuffer]: Invalid capacity or mirror size.",
                                  pelno::sdk::SensorError::UNKNOWN_ERROR);
    }
    data = new T[capacity + mirrorSize];
  }

  ~CircularBuffer() override { delete[] data; }

  CircularBuffer(CircularBuffer const&) = delete;
  CircularBuffer& operator=(CircularBuffer const&) = delete;

  size_t ContiguousReadableSize() const override {
    auto const [read, write] = Indices();
    return std::min(Used(read, write), capacity + mirrorSize - read);
  }

  // ContiguousReadableSize and the element the run starts at, from one look at the indices.
  std::pair<T*, size_t> ContiguousReadableRun() const {
    auto const [read, write] = Indices();
    return {data + read, std::min(Used(read, write), capacity + mirrorSize - read)};
  }

  // ContiguousWritableSize and the element the run starts at, likewise.
  std::pair<T*, size_t> ContiguousWritableRun() const {
    auto const [read, write] = Indices();
    return {data + write, Writable(read, write)};
  }

  size_t ContiguousWritableSize() const override {
    auto const [read, write] = Indices();
    return Writable(read, write);
  }

  // Called by the writer after storing n elements at data + writeIndex and before moving writeIndex.
  void _PostWrite(size_t n) override {
    if (mirrorSize == 0) return;
    auto const [read, write] = Indices();
    // A count beyond the writable run would make the copies below leave the array.
    if (n > Writable(read, write)) {
      throw pelno::sdk::Exception(L"[CircularBuffer]: More elements reported as written than there was room for.",
                                  pelno::sdk::SensorError::UNKNOWN_ERROR);
    }
    if (write < read) {
      // Unread elements lie towards the end: a reader running past it must find the new head in the mirror.
      if (write < mirrorSize) std::copy_n(data + write, std::min(n, mirrorSize - write), data + capacity + write);
    } else if (write + n > capacity) {
      // The write ran into the mirror area: put the overflow where the index arithmetic expects it.
      std::copy_n(data + capacity, write + n - capacity, data);
    }
  }

  T* data;
  size_t capacity;
  size_t readIndex;
  size_t writeIndex;
  mutable std::mutex mutex;
  size_t mirrorSize;

 private:
  std::pair<size_t, size_t> Indices() const {
    std::lock_guard<std::mutex> lock(mutex);
    return {readIndex, writeIndex};
  }
  size_t Used(size_t read, size_t write) const { return write >= read ? write - read : write + capacity - read; }
  // One slot always stays empty, so equal indices mean empty.
  size_t Writable(size_t read, size_t write) const {
    return std::min(capacity - Used(read, write) - 1, capacity + mirrorSize - write);
  }
};

}  // namespace pelno::utilities
