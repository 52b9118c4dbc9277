/*
 * Feeds single frames straight to the three message handlers, with no HandlerList, and checks
 * which message IDs each one accepts, what it reports through its callbacks and what it logs.
 * Offer builds a frame with MakeFrame and returns the handler's accept result. SensorStatusHandler
 * turns state IDs into state callbacks and state-change error IDs into error callbacks.
 * ErrorMessageHandler turns other sensor error IDs into Exception objects, and AlertsHandler turns
 * alert IDs and their payload into an Alert with an optional on/off state. Each table test also
 * offers IDs that belong to other handlers, to show that the handler declines them without calling
 * back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sensor/messageHandlers/alertsHandler.h"
#include "sensor/messageHandlers/errorMessageHandler.h"
#include "sensor/messageHandlers/sensorStatusHandler.h"
#include "support/logCapture.h"
#include "support/scriptedDispatcher.h"

using pelno::communication::QuorvantaMessage;
using pelno::sdk::Alert;
using pelno::sdk::Exception;
using pelno::sdk::SensorError;
using pelno::sdk::SensorState;
using pelno::sensor::AlertsHandler;
using pelno::sensor::ErrorMessageHandler;
using pelno::sensor::SensorStatusHandler;
using pelno::test::LogCapture;
using pelno::test::MakeFrame;

namespace {

// The default payload is a single 0x00 byte; the alert tests pass their own payload to control the
// state byte.
bool Offer(pelno::sensor::IMessageHandler& handler, uint32_t id, std::vector<uint8_t> const& payload = {0x00}) {
  QuorvantaMessage frame = MakeFrame(id, payload);
  return handler.Handle(frame);
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
    // Cleared after the severity is set, so each test counts only the lines its own frames
    // produced.
    capture.Clear();
  }
  LogCapture capture;
};

TEST_F(Handlers, StatusHandlerMapsStateMessagesAndStateChangeErrors) {
  struct Case {
    uint32_t id;
    std::optional<SensorState> state;
    std::optional<SensorError> error;
  };
  // Each ID yields exactly one callback, either a state or an error but never both, as the two
  // optionals show.
  Case const cases[] = {
      {0x3000, SensorState::Idle, {}},
      {0x3001, SensorState::UnInitialized, {}},
      {0x5001, SensorState::Running, {}},
      {0x5002, SensorState::Idle, {}},
      {0x2803, {}, SensorError::ACTION_ILLEGAL_SENSOR_RUNNING},
      {0x2804, {}, SensorError::ACTION_ILLEGAL_SENSOR_NOT_INITIALISED},
      {0x2805, {}, SensorError::UNABLE_TO_INITIALISE},
      {0x2806, {}, SensorError::UNABLE_TO_CLOSE},
      {0x2807, {}, SensorError::SENSOR_ALREADY_INITIALIZED},
      {0x280B, {}, SensorError::ACTION_ILLEGAL_NOT_RUNNING},
      {0x4803, {}, SensorError::UNABLE_TO_START},
      {0x4804, {}, SensorError::UNABLE_TO_STOP},
      {0x4806, {}, SensorError::ACTION_ILLEGAL_SENSOR_RUNNING},
  };
  std::vector<SensorState> states;
  std::vector<SensorError> errors;
  SensorStatusHandler handler;
  handler.SetSensorStateChangeCallback([&](SensorState const& s) { states.push_back(s); });
  handler.SetSensorStateChangeErrorCallback([&](SensorError const& e) { errors.push_back(e); });
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared per case so the expectations see only the callbacks for the current ID.
    states.clear();
    errors.clear();
    EXPECT_TRUE(Offer(handler, c.id));
    EXPECT_EQ(states, c.state ? std::vector<SensorState>{*c.state} : std::vector<SensorState>{});
    EXPECT_EQ(errors, c.error ? std::vector<SensorError>{*c.error} : std::vector<SensorError>{});
  }
  states.clear();
  errors.clear();
  // The other 0x28xx and 0x48xx IDs are the error handler's; the status response is the waiter's.
  for (uint32_t id : {0x2801u, 0x2809u, 0x4800u, 0x4805u, 0x3006u, 0x5008u, 0x4000u, 0x7000u, 0x1000u}) {
    EXPECT_FALSE(Offer(handler, id)) << id;
  }
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(errors.empty());
}

TEST_F(Handlers, StatusHandlerWithoutCallbacksStillTakesItsMessages) {
  SensorStatusHandler handler;
  EXPECT_TRUE(Offer(handler, 0x3000));
  // Accepting does not depend on a callback being set, and 0x2805 still writes its error line
  // once.
  EXPECT_TRUE(Offer(handler, 0x2805));
  EXPECT_EQ(capture.Count(pelno::sdk::ERROR,
                          L"Received status error. Either the system could not change state or the action requested "
                          L"is illegal in the current state."),
            1u);
}

TEST_F(Handlers, ErrorHandlerMapsSensorErrorsToExceptions) {
  struct Case {
    uint32_t id;
    SensorError code;
    std::string extra;
  };
  // The extra text is empty except for 0x2809, whose message carries the ID in decimal: 0x2809 is
  // 10249.
  Case const cases[] = {
      {0x1800, SensorError::COMMAND_UNKNOWN, ""},
      {0x4800, SensorError::COMMAND_UNKNOWN, ""},
      {0x6800, SensorError::COMMAND_UNKNOWN, ""},
      {0x2801, SensorError::COMMAND_BUFFER_FULL, ""},
      {0x4801, SensorError::COMMAND_BUFFER_FULL, ""},
      {0x2802, SensorError::COMMAND_NOT_SUPPORTED, ""},
      {0x4802, SensorError::COMMAND_NOT_SUPPORTED, ""},
      {0x2808, SensorError::PAYLOAD_INCORRECT, ""},
      {0x2809, SensorError::UNKNOWN_ERROR, "The sensor reported an unspecified error: 10249"},
      {0x4805, SensorError::DATA_ACQUISITION_FAILED, ""},
      {0x4809, SensorError::SENSOR_MEMORY_FULL, ""},
      {0x480B, SensorError::ILLEGAL_TEMPERATURE, ""},
      {0x6801, SensorError::CRITICAL_HARDWARE_ERROR, ""},
  };
  std::vector<Exception> received;
  ErrorMessageHandler handler;
  handler.SetErrorCallback([&](Exception const& e) { received.push_back(e); });
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    received.clear();
    EXPECT_TRUE(Offer(handler, c.id));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].GetType(), c.code);
    // Comparing with a freshly built Exception checks the whole formatted message without
    // restating how Exception formats it.
    EXPECT_STREQ(received[0].what(), Exception(c.extra, c.code).what());
  }
  received.clear();
  // These state-change errors and state IDs belong to the status handler, so the two handlers
  // never both accept 0x2803, 0x4803, 0x4804 or 0x4806.
  for (uint32_t id : {0x4803u, 0x4804u, 0x4806u, 0x2803u, 0x3000u, 0x5008u, 0x7000u, 0x1000u}) {
    EXPECT_FALSE(Offer(handler, id)) << id;
  }
  EXPECT_TRUE(received.empty());
}

TEST_F(Handlers, ErrorHandlerWithoutCallbackTakesSilently) {
  ErrorMessageHandler handler;
  EXPECT_TRUE(Offer(handler, 0x4800));
  // Without a callback the error is neither reported nor logged.
  EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(Handlers, AlertsHandlerDeliversAlertStateAndLogsAfterTheCallback) {
  struct Case {
    uint32_t id;
    std::vector<uint8_t> payload;
    Alert alert;
    std::optional<bool> state;
    std::wstring text;
  };
  // Only the second payload byte decides the state: any nonzero value there gives true, and the
  // first byte and any third byte are ignored, as {0xFF, 0x00} and {0x00, 0x00, 0x01} show.
  // SystemShutdown never carries a state.
  Case const cases[] = {
      {0x5008, {0x00, 0x07}, Alert::Temperature, true, L"critical temperature reached"},
      {0x5008, {0x00, 0x00}, Alert::Temperature, false, L"temperature normalized"},
      {0x500C, {0x00, 0x01}, Alert::Power, true, L"power issue occurred"},
      {0x500C, {0xFF, 0x00}, Alert::Power, false, L"power normalized"},
      {0x500D, {0x00, 0x01}, Alert::Voltage, true, L"voltage issue occurred"},
      {0x500D, {0x00, 0x00}, Alert::Voltage, false, L"voltage normalized"},
      {0x500F, {0x00, 0x01}, Alert::EyeSafety, true, L"eye safety issue occurred"},
      {0x500F, {0x00, 0x00}, Alert::EyeSafety, false, L"eye safety normalized"},
      {0x500E, {0x00, 0x01}, Alert::Humidity, true, L"humidity issue occurred"},
      {0x500E, {0x00, 0x00, 0x01}, Alert::Humidity, false, L"humidity normalized"},
      {0x3006, {0x00, 0x01}, Alert::SystemShutdown, std::nullopt, L"System shutting down"},
      {0x3006, {}, Alert::SystemShutdown, std::nullopt, L"System shutting down"},
      // The state byte is missing: the alert still arrives, without a state.
      {0x5008, {0x01}, Alert::Temperature, std::nullopt, L"temperature alert without state"},
      {0x500C, {}, Alert::Power, std::nullopt, L"power alert without state"},
  };
  struct Event {
    Alert alert;
    std::optional<bool> state;
    bool loggedBefore;
  };
  std::vector<Event> events;
  // Set before each Offer; the callback reads it by reference to check whether the line was
  // already written when it ran.
  std::wstring expectedLine;
  AlertsHandler handler;
  handler.SetEventCallback([&](Alert alert, std::optional<bool> const& state) {
    // loggedBefore is true only if the alert line was logged before the callback ran, and every
    // case expects it to be false.
    events.push_back({alert, state, capture.Count(expectedLine) > 0});
  });
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    capture.Clear();
    events.clear();
    expectedLine = L"Received an alert from the system: " + c.text;
    EXPECT_TRUE(Offer(handler, c.id, c.payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].alert, c.alert);
    EXPECT_EQ(events[0].state, c.state);
    EXPECT_FALSE(events[0].loggedBefore);
    EXPECT_EQ(capture.Count(pelno::sdk::INFO, expectedLine), 1u);
  }
}

TEST_F(Handlers, AlertsHandlerTakesOnlyAlertsAndLogsWithoutCallback) {
  AlertsHandler handler;
  EXPECT_TRUE(Offer(handler, 0x500C, {0x00, 0x01}));
  EXPECT_EQ(capture.Count(L"Received an alert from the system: power issue occurred"), 1u);
  // 0x5009 and 0x500B lie between alert IDs but are not alerts, and 0x3000 and 0x5001 are state
  // messages.
  for (uint32_t id : {0x3000u, 0x5001u, 0x5009u, 0x500Bu, 0x2809u, 0x7000u}) EXPECT_FALSE(Offer(handler, id)) << id;
}

}  // namespace
