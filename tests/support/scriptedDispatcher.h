#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "communication/iMessageDispatcher.h"
#include "communication/quorvantaMessage.h"
#include "sensor/handlerList.h"

namespace pelno::test {

// A received frame with the given ID and payload, built from its wire bytes.
pelno::communication::QuorvantaMessage MakeFrame(uint32_t id, std::vector<uint8_t> const& payload = {0x00});

// Stands in for the queued sender and the receive side of a connection: records
// every frame handed to SendAsync and lets a script answer it. Replies and
// unsolicited frames are dispatched into the handler list on a receive thread of
// its own, as the connection's receive thread would.
class ScriptedDispatcher : public pelno::communication::IMessageDispatcher {
 public:
  using Frames = std::vector<pelno::communication::QuorvantaMessage>;
  using Script = std::function<Frames(pelno::communication::IMessage const& request)>;

  // Holds the list weakly, as the parser callback does.
  explicit ScriptedDispatcher(std::weak_ptr<pelno::sensor::HandlerList> list);
  ~ScriptedDispatcher() override;
  ScriptedDispatcher(ScriptedDispatcher const&) = delete;
  ScriptedDispatcher& operator=(ScriptedDispatcher const&) = delete;

  void SendAsync(std::shared_ptr<pelno::communication::IMessage> message) override;
  // As SendAsync: the scripted link is never lost.
  LinkWatch SendWatchingLink(std::shared_ptr<pelno::communication::IMessage> message, LinkLossCallback) override;

  // The replies to every later request; an empty script answers nothing.
  void SetScript(Script script);
  // Answers every request with this ID by these frames.
  void AnswerWith(uint32_t requestId, Frames replies);
  // SendAsync throws std::length_error, as a full send queue does.
  void SetQueueFull(bool full);
  // SendAsync returns only after its replies were dispatched, so they arrive
  // before the sender starts waiting.
  void SetAnswerBeforeReturn(bool before);

  // Queues frames for the receive thread.
  void Deliver(Frames frames);
  // Waits until every queued frame has been dispatched.
  bool WaitUntilDelivered(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<std::shared_ptr<pelno::communication::IMessage>> Sent() const;
  std::vector<uint32_t> SentIds() const;
  // The last exception a dispatch threw (it would have ended reception), if any.
  std::exception_ptr ReceiveFailure() const;

 private:
  void Receive();

  std::weak_ptr<pelno::sensor::HandlerList> list;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<pelno::communication::IMessage>> sent;
  std::deque<pelno::communication::QuorvantaMessage> inbox;
  std::size_t queued = 0;
  std::size_t dispatched = 0;
  Script script;
  bool queueFull = false;
  bool answerBeforeReturn = false;
  bool stopping = false;
  std::exception_ptr failure;
  std::thread receiver;
};

}  // namespace pelno::test
