/*
 * Keeps one process-wide list of threads that cannot join themselves. JoinAll moves all of them
 * but the caller out under the lock and joins them after releasing it; the destructor runs JoinAll
 * at static teardown.
 */
#include "utilities/deferredJoins.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace pelno::utilities {

DeferredJoins& DeferredJoins::Instance() {
  static DeferredJoins instance;
  return instance;
}

void DeferredJoins::Adopt(std::thread thread) {
  if (!thread.joinable()) return;
  std::lock_guard<std::mutex> lock(mutex);
  threads.push_back(std::move(thread));
}

void DeferredJoins::JoinAll() {
  std::vector<std::thread> finishing;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto const self = std::this_thread::get_id();
    // The calling thread stays in the list, because joining a thread from itself throws.
    auto const others = std::partition(threads.begin(), threads.end(),
                                       [&](std::thread const& thread) { return thread.get_id() == self; });
    std::move(others, threads.end(), std::back_inserter(finishing));
    threads.erase(others, threads.end());
  }
  // Joining happens outside the lock, so a thread still inside Adopt can take the mutex and
  // finish.
  for (auto& thread : finishing) thread.join();
}

DeferredJoins::~DeferredJoins() { JoinAll(); }

}  // namespace pelno::utilities
