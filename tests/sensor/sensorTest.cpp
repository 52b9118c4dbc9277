/*
 * Drives Sensor end to end over a ScriptedDispatcher, whose receive thread feeds scripted frames
 * to a HandlerList holding the status, error and alert handlers as Rig wires them. Commands such
 * as Start, Stop and GetErrors send a frame and wait for the first answer, which the dispatcher
 * queues when that command's ID is sent. Receive instead pushes unsolicited frames and waits until
 * they are handled. The tests cover the state checks made before sending, how the first answer
 * ends a command, zero and huge timeouts, late answers racing the next command, status-response
 * parsing, the serial number and destruction while frames are arriving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "pelno/sdk/sensor.h"
#include "pelno/sdk/utilities.h"
#include "sensor/handlerList.h"
#include "sensor/messageHandlers/alertsHandler.h"
#include "sensor/messageHandlers/errorMessageHandler.h"
#include "sensor/messageHandlers/sensorStatusHandler.h"
#include "sensor/sensor.h"
#include "support/logCapture.h"
#include "support/scriptedDispatcher.h"

using pelno::communication::QuorvantaMessage;
using pelno::sdk::Alert;
using pelno::sdk::Exception;
using pelno::sdk::SensorError;
using pelno::sdk::SensorState;
using pelno::sensor::Sensor;
using pelno::test::LogCapture;
using pelno::test::MakeFrame;
using pelno::test::ScriptedDispatcher;
using Bytes = std::vector<uint8_t>;

namespace {

// Command IDs. STATUS_REQUEST is what GetErrors and SynchronizeWithHardware send, and
// STATUS_RESPONSE answers it.
constexpr uint32_t START = 0x4000;
constexpr uint32_t STOP = 0x4001;
constexpr uint32_t STATUS_REQUEST = 0x6000;
constexpr uint32_t STATUS_RESPONSE = 0x7000;
constexpr unsigned long LONG_WAIT_MS = 5000;

// The graph the sensor factory builds, over a scripted dispatcher instead of a socket.
struct Rig {
  // Handlers are registered in the order status, error, alerts, so they get ids 0, 1 and 2, which
  // UnansweredStatusRequestTimesOut relies on.
  Rig() {
    auto status = std::make_shared<pelno::sensor::SensorStatusHandler>();
    // Routes the status handler's state and state-change error events to the sensor.
    pelno::sensor::ForwardStateEvents(*status, *sensor);
    list->RegisterHandler(status);
    auto errorHandler = std::make_shared<pelno::sensor::ErrorMessageHandler>();
    // The error handler and the sensor's own error callback both feed Record, so errors holds
    // every asynchronous error whichever path produced it.
    errorHandler->SetErrorCallback([this](Exception const& e) { Record(e); });
    list->RegisterHandler(errorHandler);
    auto alertsHandler = std::make_shared<pelno::sensor::AlertsHandler>();
    alertsHandler->SetEventCallback([this](Alert alert, std::optional<bool> const&) {
      std::lock_guard<std::mutex> lock(mutex);
      alerts.push_back(alert);
    });
    list->RegisterHandler(alertsHandler);
    // Without a handler list the sensor cannot wait for responses; CommandsNeedADispatcher removes
    // it again to test that.
    sensor->SetHandlerList(list);
    sensor->SetErrorCallback([this](Exception const& e) { Record(e); });
  }

  void Record(Exception const& e) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(e);
  }

  // Returns a copy so the caller can read it after the lock is released.
  std::vector<Exception> Errors() {
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  std::vector<Alert> Alerts() {
    std::lock_guard<std::mutex> lock(mutex);
    return alerts;
  }

  // Lets the receive thread dispatch the frames and waits until it has.
  void Receive(std::initializer_list<uint32_t> ids) {
    ScriptedDispatcher::Frames frames;
    for (uint32_t id : ids) frames.push_back(MakeFrame(id));
    dispatcher->Deliver(std::move(frames));
    Settle();
  }

  // Fails the test if the receive thread reported a failure while dispatching.
  void Settle() {
    EXPECT_TRUE(dispatcher->WaitUntilDelivered());
    EXPECT_EQ(dispatcher->ReceiveFailure(), nullptr);
  }

  // The callbacks run on the receive thread while the test reads errors and alerts, so both
  // vectors are only touched under this mutex.
  std::mutex mutex;
  std::vector<Exception> errors;
  std::vector<Alert> alerts;
  std::shared_ptr<pelno::sensor::HandlerList> list = std::make_shared<pelno::sensor::HandlerList>();
  std::shared_ptr<ScriptedDispatcher> dispatcher = std::make_shared<ScriptedDispatcher>(list);
  // Members are built in declaration order, so the dispatcher gets the list and the sensor gets
  // the dispatcher before the constructor body runs.
  std::shared_ptr<Sensor> sensor = std::make_shared<Sensor>(dispatcher);
};

// Catches only Exception; other types such as std::length_error pass out of Thrown to the caller's
// EXPECT_THROW.
std::optional<Exception> Thrown(std::function<void()> const& operation) {
  try {
    operation();
  } catch (Exception const& e) {
    return e;
  }
  return std::nullopt;
}

// The expected message is built by Exception itself from extra and code, so the test does not
// restate its format.
void ExpectException(std::optional<Exception> const& thrown, SensorError code, std::string const& extra) {
  ASSERT_TRUE(thrown.has_value()) << "no exception";
  EXPECT_EQ(thrown->GetType(), code);
  EXPECT_STREQ(thrown->what(), Exception(extra, code).what());
}

// A command frame: the ID and one payload byte 0x00, 33 bytes on the wire.
void ExpectCommandFrame(std::shared_ptr<pelno::communication::IMessage> const& sent, uint32_t id) {
  auto const frame = std::dynamic_pointer_cast<QuorvantaMessage>(sent);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetMessageID(), id);
  EXPECT_EQ(frame->GetByteLength(), 33u);
  ASSERT_EQ(frame->GetPayLoadSize(), 1u);
  EXPECT_EQ(frame->GetPPayLoad()[0], 0x00);
}

// Lays out a status response: byte 0 stays 0, byte 1 holds the flags, the serial follows from byte
// 2, and faults is the last byte. With the default 4-byte serial that gives 7 bytes: {0, flags,
// 0x05, 0x00, 0x50, 0x1C, faults}.
Bytes StatusPayload(uint8_t flags, uint8_t faults, Bytes serial = {0x05, 0x00, 0x50, 0x1C}) {
  Bytes payload(serial.size() + 3);
  payload[1] = flags;
  std::copy(serial.begin(), serial.end(), payload.begin() + 2);
  payload.back() = faults;
  return payload;
}

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override { pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG); }
  LogCapture capture;
};

TEST_F(SensorTest, NewSensorIsIdleWithTheDefaultSerialNumberAndNoCamera) {
  Rig rig;
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);
  EXPECT_EQ(rig.sensor->GetSerialNumber().GetUID(), 0u);
  EXPECT_EQ(rig.sensor->GetSerialNumber().GetSensorType(), pelno::sdk::SENSOR_TYPE_PD3);
  EXPECT_EQ(rig.sensor->GetCamera(), nullptr);
  EXPECT_EQ(pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS, 5000ul);
}

TEST_F(SensorTest, StartAndStopRefuseTheWrongStateAndSendNothing) {
  Rig rig;
  // Stop from Idle fails before anything is sent.
  ExpectException(Thrown([&] { rig.sensor->Stop(LONG_WAIT_MS); }), SensorError::UNABLE_TO_STOP,
                  "Cannot stop sensor. Sensor is not in the correct state.");
  // Receiving 0x5001 moves the sensor to Running, where Start is refused; 0x3001 then gives
  // UnInitialized, where it is refused too.
  rig.Receive({0x5001});
  ExpectException(Thrown([&] { rig.sensor->Start(LONG_WAIT_MS); }), SensorError::UNABLE_TO_START,
                  "Cannot start sensor. Sensor is not in the correct state.");
  rig.Receive({0x3001});
  ExpectException(Thrown([&] { rig.sensor->Start(LONG_WAIT_MS); }), SensorError::UNABLE_TO_START,
                  "Cannot start sensor. Sensor is not in the correct state.");
  EXPECT_TRUE(rig.dispatcher->Sent().empty());
}

TEST_F(SensorTest, StateChangeCommandEndsWithTheFirstStateEvent) {
  struct Case {
    char const* name;
    uint32_t command;
    uint32_t answer;
    SensorState after;
    std::optional<SensorError> code;  // empty: the command succeeds
    std::string extra;
  };
  // A state answer that is not the wanted state fails with one of these two texts, while a refusal
  // ID gives refused instead.
  std::string const notRunning = "Sensor failed to start. The new reported state is not running. Error unknown";
  std::string const notIdle = "Sensor failed to stop. The new reported state is not idle. Error unknown";
  std::string const refused = "Unable to perform state change action.";
  Case const cases[] = {
      {"start, running", START, 0x5001, SensorState::Running, {}, ""},
      {"start, uninitialized", START, 0x3001, SensorState::UnInitialized, SensorError::UNABLE_TO_START, notRunning},
      {"start, idle", START, 0x3000, SensorState::Idle, SensorError::UNABLE_TO_START, notRunning},
      {"start refused", START, 0x4803, SensorState::Idle, SensorError::UNABLE_TO_START, refused},
      {"start while running", START, 0x2803, SensorState::Idle, SensorError::ACTION_ILLEGAL_SENSOR_RUNNING, refused},
      {"stop, idle", STOP, 0x3000, SensorState::Idle, {}, ""},
      {"stop, idle after stop", STOP, 0x5002, SensorState::Idle, {}, ""},
      {"stop, running", STOP, 0x5001, SensorState::Running, SensorError::UNABLE_TO_STOP, notIdle},
      {"stop refused", STOP, 0x4804, SensorState::Running, SensorError::UNABLE_TO_STOP, refused},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig per case keeps state, logs and scripted answers from leaking between cases.
    Rig rig;
    // Stop is only sent from Running, so the stop cases receive 0x5001 first.
    if (c.command == STOP) rig.Receive({0x5001});
    // Cleared after that setup, so only the command's own state line is counted.
    capture.Clear();
    // The answer is queued for the moment the command ID is sent, so it arrives while the command
    // is waiting.
    rig.dispatcher->AnswerWith(c.command, {MakeFrame(c.answer)});
    auto const thrown = Thrown([&] {
      if (c.command == START) {
        rig.sensor->Start(LONG_WAIT_MS);
      } else {
        rig.sensor->Stop(LONG_WAIT_MS);
      }
    });
    if (c.code) {
      ExpectException(thrown, *c.code, c.extra);
    } else {
      EXPECT_FALSE(thrown.has_value()) << thrown->what();
    }
    // For refusals the state stays as it was before the command: Idle for start and Running for
    // stop.
    EXPECT_EQ(rig.sensor->GetCurrentState(), c.after);
    // The line is written once the answer has been handed over.
    rig.Settle();
    // The refused answers 0x4803, 0x2803 and 0x4804 are errors rather than state messages, so they
    // write no state line.
    bool const stateMessage = c.extra != refused;
    EXPECT_EQ(capture.Count(pelno::sdk::INFO, L"Sensor moved to new state: " + pelno::utilities::ToString(c.after)),
              stateMessage ? 1u : 0u);
    auto const sent = rig.dispatcher->Sent();
    ASSERT_EQ(sent.size(), 1u);
    ExpectCommandFrame(sent[0], c.command);
    // The answer went to the waiting command, not to the error callback.
    EXPECT_TRUE(rig.Errors().empty());
    // The consumed refusal is not logged as a state change error either.
    EXPECT_EQ(capture.Count(L"Received state change error"), 0u);
  }
}

TEST_F(SensorTest, StartWithTimeoutZeroTimesOutAtOnceAndTheLateAnswerStillCounts) {
  Rig rig;
  auto const begin = std::chrono::steady_clock::now();
  ExpectException(Thrown([&] { rig.sensor->Start(0); }), SensorError::COMMAND_TIMED_OUT,
                  "The command timed out. Did not receive response.");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(rig.dispatcher->SentIds(), std::vector<uint32_t>{START});
  // The timeout leaves the state untouched.
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);

  // The late 0x5001 is still applied as a plain state event.
  rig.Receive({0x5001});
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Running);
  // A late refusal has no command to end any more: it goes to the error callback.
  rig.Receive({0x4803});
  ASSERT_EQ(rig.Errors().size(), 1u);
  EXPECT_EQ(rig.Errors()[0].GetType(), SensorError::UNABLE_TO_START);
}

// A client that sees the effect of a late answer (the state, or the log line of
// a refusal) and at once sends the next command must get that command's own
// answer. The receive thread is held inside the late answer's log line, once
// the answer is visible, until the next command has been sent.
TEST_F(SensorTest, LateAnswerDoesNotAnswerTheCommandSentOnceItWasVisible) {
  struct Case {
    char const* name;
    uint32_t lateAnswer;
    std::wstring visibleAt;
    uint32_t next;
    uint32_t nextAnswer;
    SensorState after;
  };
  Case const cases[] = {
      {"late idle after a stop timed out", 0x5002, L"Sensor moved to new state: Idle", START, 0x5001,
       SensorState::Running},
      {"late refusal of a stop that timed out", 0x4804, L"Received state change error", STOP, 0x5002,
       SensorState::Idle},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Receive({0x5001});
    ExpectException(Thrown([&] { rig.sensor->Stop(0); }), SensorError::COMMAND_TIMED_OUT,
                    "The command timed out. Did not receive response.");

    // Hands over to the test thread the moment the receive thread reaches the visible log line.
    struct Gate {
      std::mutex mutex;
      std::condition_variable changed;
      bool entered = false;
    };
    // Held by shared_ptr so the log callback captures its own reference to the gate.
    auto gate = std::make_shared<Gate>();
    auto const dispatcher = rig.dispatcher;
    pelno::sdk::SetLogCallBack([gate, dispatcher, c](pelno::sdk::Severity const&, std::wstring const& message) {
      {
        std::lock_guard<std::mutex> lock(gate->mutex);
        // Only the first matching line blocks; later lines and other messages pass straight
        // through.
        if (gate->entered || message.find(c.visibleAt) == std::wstring::npos) return;
        gate->entered = true;
      }
      gate->changed.notify_all();
      // Blocks the receive thread inside the logging call until the next command's frame has been
      // sent, which makes the race the test is about happen every time.
      pelno::test::WaitUntil([&] {
        auto const ids = dispatcher->SentIds();
        return std::find(ids.begin(), ids.end(), c.next) != ids.end();
      });
    });
    // The next command's answer is scripted before the late answer is delivered, so it is ready
    // when that command goes out.
    rig.dispatcher->AnswerWith(c.next, {MakeFrame(c.nextAnswer)});
    rig.dispatcher->Deliver({MakeFrame(c.lateAnswer)});
    bool entered = false;
    {
      std::unique_lock<std::mutex> lock(gate->mutex);
      // entered stays false if the line never appeared within LONG_WAIT_MS; then no command is
      // sent and the ASSERT below reports it.
      entered = gate->changed.wait_for(lock, std::chrono::milliseconds(LONG_WAIT_MS), [&] { return gate->entered; });
    }
    std::optional<Exception> thrown;
    if (entered) {
      thrown = Thrown([&] {
        if (c.next == START) {
          rig.sensor->Start(LONG_WAIT_MS);
        } else {
          rig.sensor->Stop(LONG_WAIT_MS);
        }
      });
    }
    // Settles first so the receive thread has left the callback before the callback is cleared.
    rig.Settle();
    pelno::sdk::SetLogCallBack(nullptr);

    ASSERT_TRUE(entered);
    // The next command must end with its own answer, because the late one was already applied and
    // may not count for it.
    EXPECT_FALSE(thrown.has_value()) << thrown->what();
    EXPECT_EQ(rig.sensor->GetCurrentState(), c.after);
  }
}

TEST_F(SensorTest, HugeTimeoutsWaitForTheAnswer) {
  // Far beyond what the steady clock can add to now: the deadline saturates instead of overflowing.
  for (unsigned long const timeout : {std::numeric_limits<unsigned long>::max(), 1ul << 62, 1ul << 40}) {
    Rig rig;
    rig.dispatcher->AnswerWith(START, {MakeFrame(0x5001)});
    // The answer is scripted, so each of these waits ends as soon as 0x5001 arrives.
    EXPECT_NO_THROW(rig.sensor->Start(timeout));
    rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, StatusPayload(0x02, 0x00))});
    // Flags 0x02 with no faults give an empty error list.
    EXPECT_TRUE(rig.sensor->GetErrors(timeout).empty());
    EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Running);
  }
}

TEST_F(SensorTest, EveryStateChangeCommandGetsAFrameOfItsOwn) {
  Rig rig;
  EXPECT_THROW(rig.sensor->Start(0), Exception);
  rig.Receive({0x5001});
  EXPECT_THROW(rig.sensor->Stop(0), Exception);
  auto const sent = rig.dispatcher->Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Pointer inequality: each command built a new frame rather than reusing one.
  EXPECT_NE(sent[0], sent[1]);
  // The first frame may still wait in a send queue: it must still be the start command.
  ExpectCommandFrame(sent[0], START);
  ExpectCommandFrame(sent[1], STOP);
}

TEST_F(SensorTest, DuplicateAnswersAfterTheFirstDoNotDisturbReception) {
  Rig rig;
  // Once the first 0x5001 ends Start, the rest arrive as unsolicited frames: a duplicate state, a
  // refusal, a state and an alert.
  rig.dispatcher->AnswerWith(START, {MakeFrame(0x5001), MakeFrame(0x5001), MakeFrame(0x4803), MakeFrame(0x3000),
                                     MakeFrame(0x500C, {0x00, 0x01})});
  rig.sensor->Start(LONG_WAIT_MS);
  rig.Settle();
  // Two lines: the first 0x5001 answered Start and still logged, and the duplicate logged again.
  EXPECT_EQ(capture.Count(L"Sensor moved to new state: Running"), 2u);
  // The refusal found no pending command, so it went to the error log and to the error callback.
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR, L"Received state change error: UNABLE_TO_START"), 1u);
  auto const errors = rig.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_STREQ(errors[0].what(), Exception("Unable to perform state change action.", SensorError::UNABLE_TO_START).what());
  // Reception went on: the later state message and the alert arrived.
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);
  EXPECT_EQ(rig.Alerts(), std::vector<Alert>{Alert::Power});
}

TEST_F(SensorTest, StateEventsWithoutACommandAreStoredLoggedAndReported) {
  Rig rig;
  // Repeating the same state still writes a line each time.
  rig.Receive({0x3000, 0x3000});
  EXPECT_EQ(capture.Count(pelno::sdk::INFO, L"Sensor moved to new state: Idle"), 2u);
  rig.Receive({0x5001});
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Running);

  // A state-change error leaves the state as it was.
  rig.Receive({0x2805});
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Running);
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR, L"Received state change error: UNABLE_TO_INITIALISE"), 1u);
  ASSERT_EQ(rig.Errors().size(), 1u);
  EXPECT_STREQ(rig.Errors()[0].what(),
               Exception("Unable to perform state change action.", SensorError::UNABLE_TO_INITIALISE).what());

  // With the callback cleared, the error is still logged but is not recorded.
  rig.sensor->SetErrorCallback(nullptr);
  rig.Receive({0x280B});
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR, L"Received state change error: ACTION_ILLEGAL_NOT_RUNNING"), 1u);
  EXPECT_EQ(rig.Errors().size(), 1u);
}

TEST_F(SensorTest, CommandsNeedADispatcher) {
  auto const sensor = std::make_shared<Sensor>(nullptr);
  sensor->SetHandlerList(std::make_shared<pelno::sensor::HandlerList>());
  std::string const none = "Cannot send message. No dispatcher connected.";
  ExpectException(Thrown([&] { sensor->Start(0); }), SensorError::NO_DISPATCHER, none);
  ExpectException(Thrown([&] { sensor->Reboot(); }), SensorError::NO_DISPATCHER, none);
  ExpectException(Thrown([&] { sensor->Poweroff(); }), SensorError::NO_DISPATCHER, none);
  ExpectException(Thrown([&] { sensor->GetErrors(0); }), SensorError::NO_DISPATCHER, none);
  // Moves to Running directly so that Stop passes its state check and reaches the dispatcher
  // check.
  sensor->OnSensorStateChanged(SensorState::Running);
  ExpectException(Thrown([&] { sensor->Stop(0); }), SensorError::NO_DISPATCHER, none);

  // Without a handler list no response could ever reach the waiter.
  Rig rig;
  rig.sensor->SetHandlerList(nullptr);
  // This check runs before sending, as the empty Sent list shows.
  ExpectException(Thrown([&] { rig.sensor->GetErrors(LONG_WAIT_MS); }), SensorError::NO_DISPATCHER,
                  "Cannot wait for a response. No handler list connected.");
  EXPECT_TRUE(rig.dispatcher->Sent().empty());
}

TEST_F(SensorTest, FullSendQueueReachesTheCallerAndLeavesNoCommandPending) {
  Rig rig;
  rig.dispatcher->SetQueueFull(true);
  // Start, Reboot and GetErrors all pass the queue's length_error on unchanged.
  EXPECT_THROW(rig.sensor->Start(LONG_WAIT_MS), std::length_error);
  EXPECT_THROW(rig.sensor->Reboot(), std::length_error);
  EXPECT_THROW(rig.sensor->GetErrors(LONG_WAIT_MS), std::length_error);
  // With no command pending, a refusal is an asynchronous error.
  rig.Receive({0x4803});
  EXPECT_EQ(rig.Errors().size(), 1u);
  // The refusal does not change the state either.
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);
}

TEST_F(SensorTest, RebootAndPoweroffQueueTheirFrameAndReturnAtOnce) {
  Rig rig;
  // Neither call waits for an answer: none is scripted, yet both return.
  rig.sensor->Reboot();
  rig.sensor->Poweroff();
  auto const sent = rig.dispatcher->Sent();
  ASSERT_EQ(sent.size(), 2u);
  ExpectCommandFrame(sent[0], 0x2009);
  ExpectCommandFrame(sent[1], 0x2008);
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);
}

TEST_F(SensorTest, StatusResponseSetsTheStateAndListsTheErrorFlags) {
  struct Step {
    uint8_t flags;
    uint8_t faults;
    SensorState after;
    std::vector<SensorError> errors;
    wchar_t const* logged;  // the state line, or nullptr when the state is left alone
  };
  struct Scenario {
    char const* name;
    SensorState before;
    std::vector<Step> steps;
  };
  using E = SensorError;
  // Flags 0x01 and 0x02 read as idle and running, and error flags and fault bits come back as
  // STATUS_ERROR_FLAG_n values. The resulting state depends on the state before the step: 0x82
  // from Error gives Running and then, from Running, gives Error, while 0x03 from Running gives
  // Idle and then Running. Fault 0x10 alone is report-only, but 0x1F moves the sensor to Error.
  std::vector<Scenario> const scenarios = {
      {"running flag, then the same again",
       SensorState::Idle,
       {{0x02, 0x00, SensorState::Running, {}, L"RUNNING"}, {0x02, 0x00, SensorState::Running, {}, nullptr}}},
      {"idle flag while idle", SensorState::Idle, {{0x01, 0x00, SensorState::Idle, {}, nullptr}}},
      {"report-only fault", SensorState::Idle, {{0x00, 0x10, SensorState::Idle, {E::STATUS_ERROR_FLAG_7}, nullptr}}},
      {"error flag while in error falls through to running",
       SensorState::Error,
       {{0x82, 0x00, SensorState::Running, {E::STATUS_ERROR_FLAG_2}, L"RUNNING"},
        {0x82, 0x00, SensorState::Error, {E::STATUS_ERROR_FLAG_2}, L"ERROR"}}},
      {"idle and running flags together",
       SensorState::Running,
       {{0x03, 0x00, SensorState::Idle, {}, L"IDLE"}, {0x03, 0x00, SensorState::Running, {}, L"RUNNING"}}},
      {"unread flags",
       SensorState::UnInitialized,
       {{0x20, 0x00, SensorState::UnInitialized, {}, nullptr},
        {0x0C, 0x00, SensorState::UnInitialized, {}, nullptr},
        {0x00, 0x00, SensorState::UnInitialized, {}, nullptr}}},
      {"every fault bit",
       SensorState::Running,
       {{0x02, 0x1F, SensorState::Error,
         {E::STATUS_ERROR_FLAG_3, E::STATUS_ERROR_FLAG_4, E::STATUS_ERROR_FLAG_5, E::STATUS_ERROR_FLAG_6,
          E::STATUS_ERROR_FLAG_7},
         L"ERROR"}}},
      {"every error flag",
       SensorState::Idle,
       {{0xD3, 0x00, SensorState::Error, {E::STATUS_ERROR_FLAG_0, E::STATUS_ERROR_FLAG_1, E::STATUS_ERROR_FLAG_2},
         L"ERROR"}}},
  };
  for (auto const& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Rig rig;
    // Sets the starting state directly, without sending anything.
    rig.sensor->OnSensorStateChanged(scenario.before);
    for (auto const& step : scenario.steps) {
      capture.Clear();
      // Each step scripts a fresh answer, because each GetErrors sends a new status request.
      rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, StatusPayload(step.flags, step.faults))});
      EXPECT_EQ(rig.sensor->GetErrors(LONG_WAIT_MS), step.errors);
      EXPECT_EQ(rig.sensor->GetCurrentState(), step.after);
      // A line is written only when the state actually changes, so steps with nullptr expect none.
      EXPECT_EQ(capture.Count(L"Sensor moved to new state: "), step.logged ? 1u : 0u);
      if (step.logged) {
        EXPECT_EQ(capture.Count(pelno::sdk::INFO, std::wstring(L"new state: ") + step.logged), 1u);
      }
    }
    ExpectCommandFrame(rig.dispatcher->Sent().at(0), STATUS_REQUEST);
  }
}

TEST_F(SensorTest, StatusResponseNeedsSevenBytes) {
  Rig rig;
  Bytes const seven = StatusPayload(0x02, 0x01);
  // Six bytes are rejected. Eight are accepted with the trailing 0xFF ignored, and the faults byte
  // 0x01 at index 6 yields STATUS_ERROR_FLAG_3.
  Bytes const six(seven.begin(), seven.end() - 1);
  Bytes eight = seven;
  eight.push_back(0xFF);

  rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, six)});
  ExpectException(
      Thrown([&] { rig.sensor->GetErrors(LONG_WAIT_MS); }), SensorError::PAYLOAD_INCORRECT,
      "Payload size of sensor status response does not match expectations. Possibly there is a version mismatch.");
  // The rejected response leaves the state alone.
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);

  rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, eight)});
  EXPECT_EQ(rig.sensor->GetErrors(LONG_WAIT_MS), std::vector<SensorError>{SensorError::STATUS_ERROR_FLAG_3});
  // With a fault reported, the state becomes Error.
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Error);
}

TEST_F(SensorTest, SerialNumberIsLearnedFromTheFirstResponseAndCheckedAfterwards) {
  Rig rig;
  rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, StatusPayload(0x01, 0x00))});
  // The default serial bytes {0x05, 0x00, 0x50, 0x1C} read back as raw 0x0500501C, shown as PD3 -
  // 5.
  rig.sensor->SynchronizeWithHardware(LONG_WAIT_MS);
  EXPECT_EQ(rig.sensor->GetSerialNumber().ToString(), "PD3 - 5");
  EXPECT_EQ(capture.Count(pelno::sdk::INFO, L"Serial number received: PD3 - 5"), 1u);
  rig.sensor->GetErrors(LONG_WAIT_MS);
  // The second matching response logs nothing new, because the serial is learned only once.
  EXPECT_EQ(capture.Count(L"Serial number received"), 1u);

  // Another sensor's answer changes nothing.
  rig.dispatcher->AnswerWith(STATUS_REQUEST,
                             {MakeFrame(STATUS_RESPONSE, StatusPayload(0x02, 0x0F, {0x05, 0x00, 0x50, 0x12}))});
  // A serial that differs from the learned one is rejected as a whole: its running flag and faults
  // are not applied.
  ExpectException(Thrown([&] { rig.sensor->GetErrors(LONG_WAIT_MS); }), SensorError::PAYLOAD_INCORRECT,
                  "Serial number in response does not match expected serial number. Ignoring response");
  EXPECT_EQ(rig.sensor->GetCurrentState(), SensorState::Idle);
  EXPECT_EQ(rig.sensor->GetSerialNumber().GetRawValue(), 0x0500501Cu);
}

TEST_F(SensorTest, SerialNumberWithUidZeroIsLearnedAgainEachTime) {
  Rig rig;
  // A UID of 0 does not count as learned, so each response logs the serial again and a later UID 5
  // is accepted without a mismatch.
  rig.dispatcher->AnswerWith(STATUS_REQUEST,
                             {MakeFrame(STATUS_RESPONSE, StatusPayload(0x01, 0x00, {0x00, 0x00, 0x00, 0x1C}))});
  rig.sensor->GetErrors(LONG_WAIT_MS);
  rig.sensor->GetErrors(LONG_WAIT_MS);
  EXPECT_EQ(capture.Count(L"Serial number received: PD3 - 0"), 2u);
  rig.dispatcher->AnswerWith(STATUS_REQUEST, {MakeFrame(STATUS_RESPONSE, StatusPayload(0x01, 0x00))});
  EXPECT_NO_THROW(rig.sensor->GetErrors(LONG_WAIT_MS));
  EXPECT_EQ(rig.sensor->GetSerialNumber().GetUID(), 5u);
}

TEST_F(SensorTest, UnansweredStatusRequestTimesOutAndLeavesTheHandlersAsTheyWere) {
  Rig rig;
  ExpectException(Thrown([&] { rig.sensor->SynchronizeWithHardware(0); }), SensorError::COMMAND_TIMED_OUT,
                  "The command timed out. Did not receive response.");
  EXPECT_EQ(rig.dispatcher->SentIds(), std::vector<uint32_t>{STATUS_REQUEST});
  // Ids 0 to 2 are the three handlers; 3 was the waiter's capturer.
  EXPECT_THROW(rig.list->RemoveHandler(3), std::out_of_range);
  // The late response finds no capturer and is logged as unhandled; 28672 is 0x7000.
  rig.Receive({STATUS_RESPONSE});
  EXPECT_EQ(capture.Count(L"Received message 28672, but no handler to interpret it."), 1u);
}

TEST_F(SensorTest, DestroyingTheSensorSendsNothing) {
  Rig rig;
  rig.Receive({0x5001});
  // Destroying the sensor while it is Running sends no stop or any other frame.
  rig.sensor.reset();
  EXPECT_EQ(capture.Count(pelno::sdk::DEBUG, L"Destructing Sensor"), 1u);
  EXPECT_TRUE(rig.dispatcher->Sent().empty());
}

TEST_F(SensorTest, StateEventsDuringDestructionAreDropped) {
  Rig rig;
  ScriptedDispatcher::Frames burst;
  // 1000 frames that alternate a state and a refusal keep the receive thread busy while the sensor
  // is destroyed.
  for (int i = 0; i < 500; ++i) {
    burst.push_back(MakeFrame(i % 2 == 0 ? 0x5001 : 0x3000));
    burst.push_back(MakeFrame(0x4803));
  }
  rig.dispatcher->Deliver(std::move(burst));
  rig.sensor.reset();
  rig.Settle();
  // Counted once reception has settled, so frames that arrive after destruction must add no
  // further lines.
  std::size_t const seen = capture.Count(L"Sensor moved to new state: ");
  // A 0x5001 that arrives after destruction must not log a state line.
  rig.Receive({0x5001, 0x4803});
  EXPECT_EQ(capture.Count(L"Sensor moved to new state: "), seen);
}

}  // namespace
