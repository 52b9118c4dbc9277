#pragma once

#include <mutex>
#include <thread>
#include <vector>

namespace pelno::utilities {

// Takes over a thread whose owner was released on that very thread, where it
// cannot be joined. Such a thread only has to finish tearing its owner down;
// it is joined by the next owner created elsewhere, at the latest at exit.
class DeferredJoins {
 public:
  static DeferredJoins& Instance();

  // Called on the thread itself, right before it ends.
  void Adopt(std::thread thread);
  // Joins every adopted thread except the calling one.
  void JoinAll();

  DeferredJoins(DeferredJoins const&) = delete;
  DeferredJoins& operator=(DeferredJoins const&) = delete;
  ~DeferredJoins();

 private:
  DeferredJoins() = default;

  std::mutex mutex;
  std::vector<std::thread> threads;
};

}  // namespace pelno::utilities
