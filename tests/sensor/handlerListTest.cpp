/*
 * Tests HandlerList dispatch with Probe handlers that append their name to a journal shared with
 * the fixture, so the journal shows which handlers ran and in what order. The fixture registers
 * probes through Add, which keeps every returned id in ids, and sends frames through Dispatch,
 * while LogCapture records the lines HandleMessage writes. The tests cover the unhandled-message
 * line, calling order, id allocation after removal, removal of unknown ids and a handler that
 * throws mid-dispatch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sensor/handlerList.h"
#include "support/logCapture.h"
#include "support/scriptedDispatcher.h"

using pelno::communication::QuorvantaMessage;
using pelno::sensor::HandlerList;
using pelno::sensor::IMessageHandler;
using pelno::test::LogCapture;
using pelno::test::MakeFrame;

namespace {

// Appends its name to a shared journal and answers with a fixed result.
class Probe final : public IMessageHandler {
 public:
  Probe(std::string name, std::vector<std::string>& journal, bool takes = true)
      : name(std::move(name)), journal(journal), takes(takes) {}
  bool Handle(QuorvantaMessage&) override {
    // The name is recorded before any throw, so a failing probe still shows up in the journal.
    journal.push_back(name);
    if (throws) throw std::runtime_error("handler failed");
    return takes;
  }

  std::string name;
  // A reference into the fixture, so a probe must not outlive the journal it was given.
  std::vector<std::string>& journal;
  bool takes;
  bool throws = false;
};

class HandlerListTest : public ::testing::Test {
 protected:
  // DEBUG severity lets the per-message debug line reach the capture.
  void SetUp() override { pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG); }

  std::shared_ptr<Probe> Add(std::string name, bool takes = true) {
    auto probe = std::make_shared<Probe>(std::move(name), journal, takes);
    ids.push_back(list.RegisterHandler(probe));
    return probe;
  }

  void Dispatch(uint32_t id) {
    QuorvantaMessage frame = MakeFrame(id);
    list.HandleMessage(frame);
  }

  LogCapture capture;
  HandlerList list;
  std::vector<std::string> journal;
  std::vector<unsigned long> ids;
};

TEST_F(HandlerListTest, UnhandledMessageIsLoggedOnce) {
  Dispatch(4096);
  EXPECT_EQ(capture.Count(pelno::sdk::DEBUG, L"Handling message 4096"), 1u);
  EXPECT_EQ(capture.Count(pelno::sdk::INFO, L"Received message 4096, but no handler to interpret it."), 1u);

  // A handler that returns false does not count as handling: the no-handler line is written again
  // even though the probe ran.
  Add("declines", false);
  capture.Clear();
  Dispatch(4096);
  EXPECT_EQ(journal, std::vector<std::string>{"declines"});
  EXPECT_EQ(capture.Count(L"but no handler to interpret it."), 1u);
}

TEST_F(HandlerListTest, EveryHandlerIsCalledInRegistrationOrder) {
  Add("first");
  Add("declines", false);
  Add("second");
  Dispatch(0x3000);
  EXPECT_EQ(journal, (std::vector<std::string>{"first", "declines", "second"}));
  EXPECT_EQ(capture.Count(L"no handler"), 0u);
}

TEST_F(HandlerListTest, IdsAreNeverReused) {
  Add("A");
  Add("B");
  list.RemoveHandler(ids[0]);
  Add("C");
  // Removing id 0 frees no number, so C gets 2 and not 0.
  EXPECT_EQ(ids, (std::vector<unsigned long>{0, 1, 2}));
  Dispatch(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"B", "C"}));
}

TEST_F(HandlerListTest, RemovingAnUnknownIdThrowsAndKeepsTheHandlers) {
  for (char const* name : {"0", "1", "2", "3"}) Add(name);
  EXPECT_THROW(list.RemoveHandler(7), std::out_of_range);
  list.RemoveHandler(2);
  // A second removal of the same id throws just like an id that was never issued.
  EXPECT_THROW(list.RemoveHandler(2), std::out_of_range);
  Dispatch(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"0", "1", "3"}));
}

TEST_F(HandlerListTest, ThrowingHandlerEndsTheDispatchAndReleasesTheList) {
  Add("before");
  auto const failing = Add("failing");
  Add("after");
  failing->throws = true;
  EXPECT_THROW(Dispatch(1), std::runtime_error);
  // The exception leaves HandleMessage at once, so after is never called.
  EXPECT_EQ(journal, (std::vector<std::string>{"before", "failing"}));

  // The mutex was released: the list still registers and dispatches.
  failing->throws = false;
  journal.clear();
  Add("late");
  Dispatch(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"before", "failing", "after", "late"}));
}

}  // namespace
