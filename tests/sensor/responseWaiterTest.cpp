/*
 * Checks ResponseWaiter against a HandlerList and a ScriptedDispatcher that answers each sent
 * request with scripted frames on its receive thread. Exchange sends one REQUEST frame and waits
 * up to timeoutMs for a RESPONSE, and the waiter keeps a capturer registered in the list during
 * the wait. After each outcome (a success, a timeout or a failed send), ExpectListAsBefore proves
 * that the capturer is gone and that the handler registered in SetUp is still there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pelno/sdk/exception.h"
#include "sensor/handlerList.h"
#include "sensor/responseWaiter.h"
#include "support/logCapture.h"
#include "support/scriptedDispatcher.h"

using pelno::communication::QuorvantaMessage;
using pelno::sdk::Exception;
using pelno::sensor::HandlerList;
using pelno::test::LogCapture;
using pelno::test::MakeFrame;
using pelno::test::ScriptedDispatcher;
using pelno::utilities::ResponseWaiter;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t REQUEST = 0x6000;
constexpr int RESPONSE = 0x7000;

class Declines final : public pelno::sensor::IMessageHandler {
 public:
  bool Handle(QuorvantaMessage&) override { return false; }
};

class ResponseWaiterTest : public ::testing::Test {
 protected:
  // A handler that accepts nothing, so the list is not empty but unhandled frames still log the
  // no-handler line.
  void SetUp() override { existingId = list->RegisterHandler(std::make_shared<Declines>()); }

  Bytes Exchange(unsigned long timeoutMs) {
    ResponseWaiter waiter(*dispatcher, std::make_shared<QuorvantaMessage>(MakeFrame(REQUEST)), *list);
    return waiter.SendAndWait(RESPONSE, timeoutMs);
  }

  // The list holds the handlers it held before: the one registered in SetUp and no capturer.
  void ExpectListAsBefore() {
    // Waits until the receive thread has dispatched every scripted frame, so the checks below see
    // the final list.
    ASSERT_TRUE(dispatcher->WaitUntilDelivered());
    unsigned long const next = list->RegisterHandler(std::make_shared<Declines>());
    // Every id between the SetUp handler and the fresh probe was issued to a capturer, and each
    // must already be removed because ids are never reused.
    for (unsigned long id = existingId + 1; id < next; ++id) EXPECT_THROW(list->RemoveHandler(id), std::out_of_range);
    list->RemoveHandler(next);
    capture.Clear();
    QuorvantaMessage frame = MakeFrame(0x1234);
    list->HandleMessage(frame);
    // 0x1234 is 4660 in decimal, and this line proves that no capturer took it.
    EXPECT_EQ(capture.Count(L"Received message 4660, but no handler to interpret it."), 1u);
    EXPECT_NO_THROW(list->RemoveHandler(existingId));
  }

  LogCapture capture;
  std::shared_ptr<HandlerList> list = std::make_shared<HandlerList>();
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>(list);
  unsigned long existingId = 0;
};

TEST_F(ResponseWaiterTest, ReturnsTheFirstResponsePayloadAndIgnoresOtherMessages) {
  dispatcher->AnswerWith(REQUEST, {MakeFrame(0x1234), MakeFrame(RESPONSE, {1, 2, 3}), MakeFrame(RESPONSE, {9})});
  // The first RESPONSE ends the wait; the later one with payload {9} is not returned.
  EXPECT_EQ(Exchange(5000), (Bytes{1, 2, 3}));
  EXPECT_EQ(dispatcher->SentIds(), std::vector<uint32_t>{REQUEST});
  ASSERT_TRUE(dispatcher->WaitUntilDelivered());
  // 0x1234 arrived while the capturer was registered, so it was taken.
  EXPECT_EQ(capture.Count(L"Received message 4660"), 0u);
  EXPECT_EQ(dispatcher->ReceiveFailure(), nullptr);
  ExpectListAsBefore();
}

TEST_F(ResponseWaiterTest, ResponseThatArrivesBeforeTheWaitStartsIsReturned) {
  dispatcher->SetAnswerBeforeReturn(true);
  dispatcher->AnswerWith(REQUEST, {MakeFrame(RESPONSE, {})});
  // The response is delivered before SendAndWait starts waiting and is still returned with timeout
  // zero, so the capturer is already registered when the request goes out.
  EXPECT_EQ(Exchange(0), Bytes{});
  ExpectListAsBefore();
}

TEST_F(ResponseWaiterTest, TimesOutWithCode29AndALateResponseIsUnhandled) {
  auto const begin = std::chrono::steady_clock::now();
  try {
    Exchange(0);
    FAIL() << "no timeout";
  } catch (Exception const& e) {
    EXPECT_EQ(e.GetType(), pelno::sdk::SensorError::COMMAND_TIMED_OUT);
    EXPECT_NE(std::string(e.what()).find("The command timed out. Did not receive response."), std::string::npos);
  }
  // Timeout zero must fail promptly rather than wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(dispatcher->SentIds(), std::vector<uint32_t>{REQUEST});

  dispatcher->Deliver({MakeFrame(RESPONSE)});
  // 28672 is 0x7000, so the late response found no capturer.
  EXPECT_TRUE(capture.WaitFor(L"Received message 28672, but no handler to interpret it."));
  ExpectListAsBefore();
}

TEST_F(ResponseWaiterTest, SendFailurePropagatesAfterTheCapturerIsRemoved) {
  dispatcher->SetQueueFull(true);
  // The dispatcher's length_error reaches the caller unchanged and nothing is sent.
  EXPECT_THROW(Exchange(5000), std::length_error);
  EXPECT_TRUE(dispatcher->Sent().empty());
  ExpectListAsBefore();
}

}  // namespace
