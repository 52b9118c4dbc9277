/*
 * Runs a task over and over on its own thread until the task returns false or the owning
 * RaiiThread is destroyed. The destructor raises the stop flag and joins, so a task call already
 * under way always finishes before destruction completes. Exceptions thrown by the task are logged
 * as errors, and the loop then calls the task again.
 */
#include <atomic>
#include <exception>
#include <thread>

#include "pelno/sdk/utilities.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::utilities {

class RaiiThread::Impl {
 public:
  void DoWork();

  std::thread worker;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> working{false};
  std::function<bool()> task;
  std::string name;
};

void RaiiThread::Impl::DoWork() {
  working = true;
  // The flag is read only between task calls, so a task that blocks also holds up the destructor's
  // join for that long.
  while (!stopRequested) {
    try {
      if (!task()) break;
    } catch (std::exception const& e) {
      PELNO_LOG_AT_LINE(
          pelno::sdk::ERROR,
          L"Task encountered error in worker '" + WidenLeniently(name) + L"': " + WidenLeniently(e.what()), 42);
    } catch (...) {
      PELNO_LOG_AT_LINE(pelno::sdk::ERROR, L"Task encountered unkown error in worker '" + WidenLeniently(name) + L"'.",
                        47);
    }
  }
  working = false;
}

RaiiThread::RaiiThread(std::string name, std::function<bool()> task) : impl(std::make_unique<Impl>()) {
  impl->task = std::move(task);
  impl->name = std::move(name);
  // All of impl is filled in before the thread starts. The thread gets the raw Impl pointer, which
  // stays valid because the destructor joins before impl is released.
  impl->worker = std::thread(&Impl::DoWork, impl.get());
}

RaiiThread::~RaiiThread() {
  impl->stopRequested = true;
  if (impl->worker.joinable()) impl->worker.join();
}

// Becomes true once the loop has ended, either because the task returned false or because a stop
// was requested.
bool RaiiThread::WorkDone() const { return !impl->working; }

}  // namespace pelno::utilities
