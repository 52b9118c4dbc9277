#include <gtest/gtest.h>

#include <ArenaSimControl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simulatedCamera.h"

namespace pelno::test {
namespace {

using pelno::camera::Camera;
using pelno::sdk::DEFAULT_CAMERA_TIMEOUT_MS;
using pelno::sdk::Severity;

// Which of the camera's threads runs the callback that acts on the camera.
enum class Thread { Processing, Acquisition };

std::string Name(Thread thread) {
  return thread == Thread::Processing ? "image callback (processing thread)" : "error callback (acquisition thread)";
}

// Clients stop or drop a camera from inside its own callbacks: the node on an
// error, a sensor whose last reference goes in the image callback.
class CameraCallbacks : public SimulatedCameraTest {
 protected:
  // A streaming camera held only by `shared`; `act` runs in the chosen callback
  // once, then Done() holds.
  void StreamActingIn(Thread thread, std::function<void()> act) {
    shared = std::make_shared<Camera>(IP, 10);
    auto const once = [this, act = std::move(act)] {
      if (acted) return;
      acted = true;
      act();
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
      condition.notify_all();
    };
    auto const sink = images.Callback();
    if (thread == Thread::Processing) {
      shared->SetImageCallback([once, sink](std::unique_ptr<pelno::sdk::IImage> image) {
        sink(std::move(image));
        once();
      });
    } else {
      shared->SetImageCallback(sink);
      shared->SetErrorCallback([once](pelno::sdk::Exception const&) { once(); });
    }
    shared->Initialize();
    shared->Start(DEFAULT_CAMERA_TIMEOUT_MS);
    if (thread == Thread::Processing) {
      target->EmitFrame();
    } else {
      target->PushError("cable unplugged");
    }
  }
  bool Done() {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, WAIT, [this] { return done; });
  }
  // The callback's failure, if any, as text.
  std::string Attempt(std::function<void()> const& call) {
    try {
      call();
      return "";
    } catch (std::exception const& e) {
      return e.what();
    }
  }

  std::shared_ptr<Camera> shared;
  bool acted = false;  // only read and written on the callback's thread
  std::string failure;
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;
};

TEST_F(CameraCallbacks, ReleasingTheLastReferenceInsideACallbackTearsTheCameraDown) {
  for (Thread const thread : {Thread::Processing, Thread::Acquisition}) {
    SCOPED_TRACE(Name(thread));
    log.Clear();
    acted = false;
    done = false;
    StreamActingIn(thread, [this] { failure = Attempt([this] { shared.reset(); }); });
    ASSERT_TRUE(Done());
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(target->IsOpen());
    EXPECT_FALSE(target->IsStreaming());
    EXPECT_EQ(log.Count(Severity::INFO, L"Camera stream stopped."), 1u);
    EXPECT_EQ(log.Count(Severity::WARNING, L"Suppressing."), 0u);
    EXPECT_EQ(log.Count(Severity::INFO, L"Reported " + std::to_wstring(thread == Thread::Processing ? 1 : 0) +
                                            L" camera images to the customer."),
              1u);

    // The next camera collects the finished thread and finds the device free.
    Connected().Start(DEFAULT_CAMERA_TIMEOUT_MS);
    target->EmitFrame();
    EXPECT_TRUE(images.WaitForCount(1));
    camera.reset();
    images.Clear();
  }
}

TEST_F(CameraCallbacks, StoppingInsideACallbackEndsTheStreamAndTheCameraStartsAgain) {
  for (Thread const thread : {Thread::Processing, Thread::Acquisition}) {
    SCOPED_TRACE(Name(thread));
    acted = false;
    done = false;
    images.Clear();
    StreamActingIn(thread, [this] { failure = Attempt([this] { shared->Stop(DEFAULT_CAMERA_TIMEOUT_MS); }); });
    ASSERT_TRUE(Done());
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(shared->IsStreaming());
    EXPECT_FALSE(target->IsStreaming());

    std::size_t const delivered = images.Count();
    shared->Start(DEFAULT_CAMERA_TIMEOUT_MS);
    EXPECT_TRUE(shared->IsStreaming());
    target->EmitFrame();
    EXPECT_TRUE(images.WaitForCount(delivered + 1));
    shared.reset();
    EXPECT_FALSE(target->IsOpen());
  }
}

}  // namespace
}  // namespace pelno::test
