/*
 * Fulfils one promise per capturer, either with the payload of the first message whose ID matches
 * or with the failure passed to Fail. An atomic flag decides which of the two comes first, so the
 * promise is set at most once.
 */
#include "sensor/messageCapturer.h"

#include <exception>

namespace pelno::utilities {

MessageCapturer::MessageCapturer(int responseMessageId) : responseMessageId(responseMessageId) {}

std::future<std::vector<uint8_t>> MessageCapturer::GetFuture() { return promise.get_future(); }

bool MessageCapturer::Handle(pelno::communication::QuorvantaMessage& message) {
  // A promise satisfied twice would throw on the receive thread and end reception.
  if (message.GetMessageID() == static_cast<uint32_t>(responseMessageId) && !fulfilled.exchange(true)) {
    uint8_t const* payload = message.GetPPayLoad();
    promise.set_value(std::vector<uint8_t>(payload, payload + message.GetPayLoadSize()));
  }
  // True for every message, matched or not, so while registered the capturer takes all of them.
  return true;
}

void MessageCapturer::Fail(pelno::sdk::Exception const& failure) {
  if (!fulfilled.exchange(true)) promise.set_exception(std::make_exception_ptr(failure));
}

}  // namespace pelno::utilities
