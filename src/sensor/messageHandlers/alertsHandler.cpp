/*
 * Maps alert message IDs to Alert values, reads the optional state byte, and passes both to the
 * client's callback before logging a text chosen by alert and state. Handle picks the Alert and
 * returns false for IDs that are not alerts; the Impl, held behind a pointer, keeps the callback
 * and does the notifying.
 */
#include "sensor/messageHandlers/alertsHandler.h"

#include <string>

#include "communication/messages.h"
#include "utilities/logging.h"

namespace pelno::sensor {

namespace msg = pelno::communication::messages;
using pelno::sdk::Alert;

namespace {

struct AlertTexts {
  wchar_t const* raised;
  wchar_t const* cleared;
  wchar_t const* withoutState;
};

// SystemShutdown has the same text for every state; an Alert value not listed falls back to
// "unknown".
AlertTexts TextsOf(Alert alert) {
  switch (alert) {
    case Alert::Temperature:
      return {L"critical temperature reached", L"temperature normalized", L"temperature alert without state"};
    case Alert::Power: return {L"power issue occurred", L"power normalized", L"power alert without state"};
    case Alert::Voltage: return {L"voltage issue occurred", L"voltage normalized", L"voltage alert without state"};
    case Alert::EyeSafety:
      return {L"eye safety issue occurred", L"eye safety normalized", L"eye safety alert without state"};
    case Alert::Humidity:
      return {L"humidity issue occurred", L"humidity normalized", L"humidity alert without state"};
    case Alert::SystemShutdown:
      return {L"System shutting down", L"System shutting down", L"System shutting down"};
    default: return {L"unknown", L"unknown", L"unknown"};
  }
}

}  // namespace

class AlertsHandler::Impl {
 public:
  void NotifyUser(Alert alert, std::optional<bool> state);

  EventCallback eventCallback;
};

void AlertsHandler::Impl::NotifyUser(Alert alert, std::optional<bool> state) {
  if (eventCallback) eventCallback(alert, state);
  AlertTexts const texts = TextsOf(alert);
  // No state picks the withoutState text; otherwise a nonzero state byte (true) picks raised and
  // zero picks cleared, e.g. a temperature alert with byte 1 logs "critical temperature reached".
  wchar_t const* text = !state.has_value() ? texts.withoutState : (*state ? texts.raised : texts.cleared);
  PELNO_LOG(pelno::sdk::INFO, std::wstring(L"Received an alert from the system: ") + text);
}

AlertsHandler::AlertsHandler() : impl(std::make_unique<Impl>()) {}

AlertsHandler::~AlertsHandler() = default;

void AlertsHandler::SetEventCallback(EventCallback callback) { impl->eventCallback = std::move(callback); }

bool AlertsHandler::Handle(pelno::communication::QuorvantaMessage& message) {
  Alert alert;
  switch (message.GetMessageID()) {
    // Shutdown returns here without reading the payload, so it always goes out with no state.
    case msg::ALERT_SYSTEM_SHUTDOWN: impl->NotifyUser(Alert::SystemShutdown, std::nullopt); return true;
    case msg::ALERT_TEMPERATURE: alert = Alert::Temperature; break;
    case msg::ALERT_POWER: alert = Alert::Power; break;
    case msg::ALERT_VOLTAGE: alert = Alert::Voltage; break;
    case msg::ALERT_EYE_SAFETY: alert = Alert::EyeSafety; break;
    case msg::ALERT_HUMIDITY: alert = Alert::Humidity; break;
    default: return false;
  }
  std::optional<bool> state;
  // Strictly greater: a payload of exactly ALERT_STATE_OFFSET bytes ends right before the state
  // byte, so only a longer one carries it.
  if (message.GetPayLoadSize() > msg::ALERT_STATE_OFFSET) state = message.GetPPayLoad()[msg::ALERT_STATE_OFFSET] != 0;
  impl->NotifyUser(alert, state);
  return true;
}

}  // namespace pelno::sensor
