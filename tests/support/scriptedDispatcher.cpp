/*
 * Fakes both halves of a connection. SendAsync records each message and, when a script is set,
 * turns it into reply frames for the inbox. A receiver thread pops the inbox one frame at a time
 * and hands each frame to the handler list while that list still exists. One mutex and the changed
 * condition guard all of this. The queued and dispatched counters let WaitUntilDelivered tell when
 * every frame has been handled.
 */
#include "support/scriptedDispatcher.h"

#include <stdexcept>
#include <utility>

#include "support/frameBuilder.h"

namespace pelno::test {

using pelno::communication::IMessage;
using pelno::communication::QuorvantaMessage;

QuorvantaMessage MakeFrame(uint32_t id, std::vector<uint8_t> const& payload) {
  std::vector<uint8_t> const bytes = BuildFrame(id, 0, payload);
  return QuorvantaMessage(bytes.data(), bytes.size());
}

// receiver is the last member declared, so the thread starts only after every member it reads has
// been constructed.
ScriptedDispatcher::ScriptedDispatcher(std::weak_ptr<pelno::sensor::HandlerList> list)
    : list(std::move(list)), receiver([this] { Receive(); }) {}

ScriptedDispatcher::~ScriptedDispatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // stopping is set under the lock so the receiver's wait cannot miss it. Frames still in the
    // inbox are then never dispatched.
    stopping = true;
  }
  changed.notify_all();
  receiver.join();
}

void ScriptedDispatcher::SendAsync(std::shared_ptr<IMessage> message) {
  Script answer;
  bool waitForReplies = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (queueFull) throw std::length_error("send queue full");
    sent.push_back(message);
    // The script is copied and called outside the lock, because Deliver takes the mutex again.
    answer = script;
    waitForReplies = answerBeforeReturn;
  }
  changed.notify_all();
  if (!answer) return;
  Deliver(answer(*message));
  // This waits until dispatched equals queued, so frames delivered by other callers are waited for
  // too.
  if (waitForReplies) WaitUntilDelivered();
}

pelno::communication::IMessageDispatcher::LinkWatch ScriptedDispatcher::SendWatchingLink(
    std::shared_ptr<IMessage> message, LinkLossCallback) {
  SendAsync(std::move(message));
  return nullptr;
}

void ScriptedDispatcher::SetScript(Script newScript) {
  std::lock_guard<std::mutex> lock(mutex);
  script = std::move(newScript);
}

void ScriptedDispatcher::AnswerWith(uint32_t requestId, Frames replies) {
  SetScript([requestId, replies = std::move(replies)](IMessage const& request) {
    // A request with another ID gets no frames, so Deliver adds nothing to queued.
    return request.GetMessageID() == requestId ? replies : Frames{};
  });
}

void ScriptedDispatcher::SetQueueFull(bool full) {
  std::lock_guard<std::mutex> lock(mutex);
  queueFull = full;
}

void ScriptedDispatcher::SetAnswerBeforeReturn(bool before) {
  std::lock_guard<std::mutex> lock(mutex);
  answerBeforeReturn = before;
}

void ScriptedDispatcher::Deliver(Frames frames) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& frame : frames) inbox.push_back(std::move(frame));
    // This counts frames, not calls: delivering 2 frames raises queued by 2, and the wait needs 2
    // more dispatches.
    queued += frames.size();
  }
  changed.notify_all();
}

bool ScriptedDispatcher::WaitUntilDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [this] { return dispatched == queued; });
}

std::vector<std::shared_ptr<IMessage>> ScriptedDispatcher::Sent() const {
  std::lock_guard<std::mutex> lock(mutex);
  return sent;
}

std::vector<uint32_t> ScriptedDispatcher::SentIds() const {
  std::vector<uint32_t> ids;
  for (auto const& message : Sent()) ids.push_back(message->GetMessageID());
  return ids;
}

std::exception_ptr ScriptedDispatcher::ReceiveFailure() const {
  std::lock_guard<std::mutex> lock(mutex);
  return failure;
}

void ScriptedDispatcher::Receive() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] { return stopping || !inbox.empty(); });
    if (stopping) return;
    QuorvantaMessage frame = std::move(inbox.front());
    inbox.pop_front();
    // The lock is released while a handler runs, so a handler can call SendAsync or Deliver, which
    // lock the same mutex.
    lock.unlock();
    std::exception_ptr error;
    // A frame whose handler list is gone still counts as dispatched.
    if (auto const target = list.lock()) {
      try {
        target->HandleMessage(frame);
      } catch (...) {
        error = std::current_exception();
      }
    }
    lock.lock();
    // Only the latest exception is kept. The frame still counts as dispatched, so waiters are not
    // left hanging.
    if (error) failure = error;
    ++dispatched;
    changed.notify_all();
  }
}

}  // namespace pelno::test
