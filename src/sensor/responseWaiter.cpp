/*
 * Carries out one request/response exchange in three steps that must run in order. First it
 * registers a MessageCapturer for responseMessageId and takes its future. Next it sends the
 * request with a link watch that fails the capturer, and waits on that future until the deadline.
 * Last it removes the capturer by the ID the list returned. SendAndWait sets the response ID
 * before registering and removes the capturer on the success path and the failure path alike.
 */
#include "sensor/responseWaiter.h"

#include <future>

#include "pelno/sdk/exception.h"
#include "sensor/messageCapturer.h"
#include "utilities/deadline.h"

namespace pelno::utilities {

class ResponseWaiter::Impl {
 public:
  Impl(pelno::communication::IMessageDispatcher& dispatcher, std::shared_ptr<pelno::communication::IMessage> request,
       pelno::sensor::HandlerList& list)
      : dispatcher(dispatcher), request(std::move(request)), list(list) {}

  void RegisterTemporaryHandler();
  void SendMessageAndGetResponse(unsigned long const& timeoutMs);
  void RemoveTemporaryHandler();

  int responseMessageId = 0;
  pelno::communication::IMessageDispatcher& dispatcher;
  std::shared_ptr<pelno::communication::IMessage> request;
  pelno::sensor::HandlerList& list;
  std::shared_ptr<MessageCapturer> capturer;
  unsigned long capturerId = 0;
  std::future<std::vector<uint8_t>> response;
  std::vector<uint8_t> payload;
};

void ResponseWaiter::Impl::RegisterTemporaryHandler() {
  // The capturer is built from responseMessageId, so SendAndWait must have stored it before this
  // call.
  capturer = std::make_shared<MessageCapturer>(responseMessageId);
  response = capturer->GetFuture();
  capturerId = list.RegisterHandler(capturer);
}

void ResponseWaiter::Impl::SendMessageAndGetResponse(unsigned long const& timeoutMs) {
  // The lambda holds its own copy of the capturer pointer, so a link failure reported after
  // RemoveTemporaryHandler has reset the member still reaches a live object.
  auto const linkWatch = dispatcher.SendWatchingLink(
      request, [capturer = capturer](pelno::sdk::Exception const& failure) { capturer->Fail(failure); });
  if (response.wait_until(DeadlineAfter(timeoutMs)) != std::future_status::ready) {
    throw pelno::sdk::Exception("The command timed out. Did not receive response.",
                                pelno::sdk::SensorError::COMMAND_TIMED_OUT);
  }
  // When the future holds an exception instead of a payload, get() rethrows it here.
  payload = response.get();
}

void ResponseWaiter::Impl::RemoveTemporaryHandler() {
  // Removal goes by the ID that RegisterHandler returned; the reset then drops this Impl's
  // reference.
  list.RemoveHandler(capturerId);
  capturer.reset();
}

ResponseWaiter::ResponseWaiter(pelno::communication::IMessageDispatcher& dispatcher,
                               std::shared_ptr<pelno::communication::IMessage> request,
                               pelno::sensor::HandlerList& list)
    : impl(std::make_unique<Impl>(dispatcher, std::move(request), list)) {}

ResponseWaiter::~ResponseWaiter() = default;

std::vector<uint8_t> ResponseWaiter::SendAndWait(int responseMessageId, unsigned long const& timeoutMs) {
  impl->responseMessageId = responseMessageId;
  impl->RegisterTemporaryHandler();
  try {
    impl->SendMessageAndGetResponse(timeoutMs);
    impl->RemoveTemporaryHandler();
  } catch (...) {
    // The nested try keeps a failed removal from replacing the exception being handled; the bare
    // throw then rethrows that original exception.
    try {
      impl->RemoveTemporaryHandler();
    } catch (...) {
      // Already removed, or removal failed: the first failure is what the caller needs.
    }
    throw;
  }
  // Returns a copy; Impl keeps its own payload until the waiter is destroyed.
  return impl->payload;
}

}  // namespace pelno::utilities
