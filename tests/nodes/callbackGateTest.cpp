/*
 * Checks that CallbackGate::close blocks while a call inside pass is running, and that pass skips
 * its callback after close. The promises order the threads: entered shows the call has started,
 * and proceed lets it finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "callback_gate.hpp"

namespace {

using namespace std::chrono_literals;
using pelno_ros2::CallbackGate;

TEST(CallbackGate, CloseWaitsForTheCallInProgressAndTurnsAwayLaterOnes) {
  CallbackGate gate;
  std::promise<void> entered;
  std::promise<void> proceed;
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    gate.pass([&] {
      entered.set_value();
      proceed.get_future().wait_for(5s);
      finished = true;
    });
  });
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

  auto closing = std::async(std::launch::async, [&] {
    gate.close();
    return finished.load();
  });
  // close is still waiting after 20 ms, because the call is held.
  EXPECT_EQ(closing.wait_for(20ms), std::future_status::timeout);
  proceed.set_value();
  caller.join();
  // close returned only after the callback had set finished.
  EXPECT_TRUE(closing.get());

  bool called = false;
  gate.pass([&] { called = true; });
  EXPECT_FALSE(called);
}

}  // namespace
