#include "communication/tcpClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "utilities/deferredJoins.h"
#include "utilities/guardedSlot.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::communication {

using pelno::utilities::WidenLeniently;

namespace {

// How long the destructor lets a write to a sensor that has stopped reading sit before giving it up.
// Commands are small: a write waits at all only once the sensor has left the socket buffers full,
// and one that reads takes what is left in far less than this.
constexpr std::chrono::milliseconds SEND_STALL_LIMIT{100};

std::atomic<void (*)()> linkDownProbe{nullptr};

// The commands waiting for an answer, and what took the link down.
struct LinkWatchers {
  struct Watcher {
    IMessageDispatcher::LinkLossCallback onLoss;
    // The link that was current when the command was queued.
    uint64_t link;
  };
  std::mutex mutex;
  std::map<uint64_t, Watcher> callbacks;
  uint64_t lastId = 0;
  // The first failure reported while the link numbered failedLink was the current one.
  std::optional<pelno::sdk::Exception> failure;
  uint64_t failedLink = 0;
  // Why the link was closed for good here.
  std::optional<pelno::sdk::Exception> closed;
};

}  // namespace

class TCPClient::Impl {
 public:
  Impl(std::shared_ptr<TCPConnection> link, size_t bound) : connection(std::move(link)), maxQueueSize(bound) {}

  // Called with queueMutex held, so that starting a loop and a loop's decision to stop never cross.
  void StartSendThread();
  void RunSendThread();
  // The loop's decision to stop at a link found down; no, when a frame or a reconnect came since `seen`.
  bool StopUnlessWoken(uint64_t seen);
  void Reconnected();
  // False, having recorded nothing, when `link` has been replaced since.
  bool LinkLost(pelno::sdk::Exception const& failure, uint64_t link);
  void CloseLocally(pelno::sdk::Exception const& reason);
  // False when the loop has to end as at a lost link.
  bool Transmit(std::shared_ptr<IMessage>& message);

  std::shared_ptr<TCPConnection> connection;
  size_t maxQueueSize;
  std::deque<std::shared_ptr<IMessage>> sendQueue;
  std::mutex queueMutex;
  std::atomic<bool> sending{false};
  // Counts appends and reconnects, under queueMutex: a send thread that found the link down
  // looks again if one came while it was deciding, as the link may be up again by then.
  uint64_t wakeups = 0;
  uint64_t sendCounter = 0;
  std::thread sendThread;
  pelno::utilities::GuardedSlot<ErrorHandler> errorHandler;
  // Shared with the watches handed out, which may outlive this object.
  std::shared_ptr<LinkWatchers> watchers = std::make_shared<LinkWatchers>();
  // Set on the send thread only, when the client was destroyed there.
  std::unique_ptr<Impl> selfOwned;
  pelno::utilities::Cancellation::Registration closeOnCancel;
};

void TCPClient::Impl::StartSendThread() {
  if (sending) return;
  if (sendThread.joinable()) sendThread.join();
  sendThread = std::thread([this] { RunSendThread(); });
  sending = true;
}

void TCPClient::Impl::RunSendThread() {
  for (;;) {
    std::shared_ptr<IMessage> message;
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (sendQueue.empty()) {
        sending = false;
        break;
      }
      message = sendQueue.front();
      seen = wakeups;
    }
    // Outside the queue lock: a reconnect holds the connection through resolve
    // and connect, and SendAsync must not wait for that.
    if (!connection->IsConnected()) {
      if (auto const probe = linkDownProbe.load()) probe();
      if (StopUnlessWoken(seen)) break;
      continue;
    }
    message->SetCounter(static_cast<uint32_t>(sendCounter));
    message->ForceValidity();
    if (!Transmit(message)) {
      if (StopUnlessWoken(seen)) break;
      continue;
    }
    PELNO_LOG(pelno::sdk::DEBUG, L"Message transmitted: " + std::to_wstring(message->GetMessageID()));
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      sendQueue.pop_front();
    }
    ++sendCounter;
  }
  if (!selfOwned) return;
  // The client was destroyed on this thread: nobody else can join it.
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    pelno::utilities::DeferredJoins::Instance().Adopt(std::move(sendThread));
  }
  auto const self = std::move(selfOwned);
}

bool TCPClient::Impl::StopUnlessWoken(uint64_t seen) {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (wakeups != seen) return false;
  sending = false;
  return true;
}

void TCPClient::Impl::Reconnected() {
  std::lock_guard<std::mutex> lock(queueMutex);
  ++wakeups;
  if (!sendQueue.empty()) StartSendThread();
}

bool TCPClient::Impl::LinkLost(pelno::sdk::Exception const& failure, uint64_t link) {
  std::lock_guard<std::mutex> lock(watchers->mutex);
  // A write failure can be reported after a reconnect: it says nothing about the new link.
  bool const current = link == connection->LinkNumber();
  // A reset is reported twice (the read, then the failed shutdown); the first says what happened.
  if (current && (!watchers->failure || watchers->failedLink != link)) {
    watchers->failure = failure;
    watchers->failedLink = link;
  }
  pelno::sdk::Exception const& reported = current ? *watchers->failure : failure;
  // Under the lock, so that releasing a watch waits for its call.
  for (auto entry = watchers->callbacks.begin(); entry != watchers->callbacks.end();) {
    if (entry->second.link > link) {
      ++entry;
      continue;
    }
    entry->second.onLoss(reported);
    entry = watchers->callbacks.erase(entry);
  }
  return current;
}

void TCPClient::Impl::CloseLocally(pelno::sdk::Exception const& reason) {
  PELNO_LOG(pelno::sdk::INFO, L"Closing the link to the sensor: " + WidenLeniently(reason.what()));
  {
    std::lock_guard<std::mutex> lock(watchers->mutex);
    if (!watchers->closed) watchers->closed = reason;
    for (auto const& entry : watchers->callbacks) entry.second.onLoss(*watchers->closed);
    watchers->callbacks.clear();
  }
  // The send thread stops at the closed link; what is still queued goes with the client.
  connection->Close();
}

bool TCPClient::Impl::Transmit(std::shared_ptr<IMessage>& message) {
  try {
    connection->SendSync(message);
    return true;
  } catch (pelno::sdk::Exception const& e) {
    // Code 1: the link went down after the check; the frame stays queued.
    if (e.GetType() != pelno::sdk::UNSPECIFIED_ERROR) {
      PELNO_LOG(pelno::sdk::ERROR, L"Sending stopped: " + WidenLeniently(e.what()));
    }
  } catch (std::exception const& e) {
    PELNO_LOG(pelno::sdk::ERROR, L"Sending stopped: " + WidenLeniently(e.what()));
  } catch (...) {
    PELNO_LOG(pelno::sdk::ERROR, L"Sending stopped by an unknown exception.");
  }
  return false;
}

TCPClient::TCPClient(std::shared_ptr<TCPConnection>& connection, size_t maxQueueSize)
    : impl(std::make_unique<Impl>(connection, maxQueueSize)) {
  if (!connection) throw std::invalid_argument("TCPClient needs a connection");
  pelno::utilities::DeferredJoins::Instance().JoinAll();
  impl->connection->SetLinkErrorHandler([this](std::string const& message, std::error_code error, uint64_t link) {
    HandleTCPErrors(message, error, link);
  });
  impl->connection->SetReconnectHandler([this] { impl->Reconnected(); });
}

TCPClient::~TCPClient() {
  // First: a close in progress on another thread still uses this object.
  impl->closeOnCancel.reset();
  impl->connection->SetErrorHandler(nullptr);
  impl->connection->SetReconnectHandler(nullptr);
  PELNO_LOG(pelno::sdk::DEBUG, L"Destroying TCP client.");
  std::thread sender;
  {
    std::lock_guard<std::mutex> lock(impl->queueMutex);
    if (impl->sendThread.get_id() == std::this_thread::get_id()) {
      // Destroyed from a callback on the send thread: the loop finishes and releases everything.
      Impl& self = *impl;
      self.selfOwned = std::move(impl);
      return;
    }
    sender = std::move(impl->sendThread);
  }
  if (!sender.joinable()) return;
  // Queued frames are still written while the sensor reads; one that stopped must not hold us for ever.
  impl->connection->LimitSendStalls(SEND_STALL_LIMIT);
  sender.join();
  impl->connection->LimitSendStalls(std::chrono::milliseconds(0));
}

void TCPClient::SendAsync(std::shared_ptr<IMessage> message) {
  if (!message) throw std::invalid_argument("Cannot queue an empty message");
  std::lock_guard<std::mutex> lock(impl->queueMutex);
  if (impl->sendQueue.size() >= impl->maxQueueSize) {
    throw std::length_error("Outgoing message queue full. Message will not be transmitted");
  }
  impl->sendQueue.push_back(std::move(message));
  ++impl->wakeups;
  impl->StartSendThread();
}

IMessageDispatcher::LinkWatch TCPClient::SendWatchingLink(std::shared_ptr<IMessage> message,
                                                          LinkLossCallback onLoss) {
  auto const watchers = impl->watchers;
  uint64_t id = 0;
  {
    // Checked and registered under the lock that a loss is recorded and reported under: the
    // command learns of a loss either here or through onLoss.
    std::lock_guard<std::mutex> lock(watchers->mutex);
    if (watchers->closed) throw pelno::sdk::Exception(*watchers->closed);
    uint64_t const link = impl->connection->LinkNumber();
    if (watchers->failure && watchers->failedLink == link) throw pelno::sdk::Exception(*watchers->failure);
    if (onLoss) {
      id = ++watchers->lastId;
      watchers->callbacks.emplace(id, LinkWatchers::Watcher{std::move(onLoss), link});
    }
  }
  LinkWatch watch;
  if (id != 0) {
    watch = LinkWatch(watchers.get(), [watchers, id](void*) {
      std::lock_guard<std::mutex> lock(watchers->mutex);
      watchers->callbacks.erase(id);
    });
  }
  SendAsync(std::move(message));
  return watch;
}

void TCPClient::SetLinkDownProbe(void (*probe)()) { linkDownProbe = probe; }

void TCPClient::CloseWhenCancelled(std::shared_ptr<pelno::utilities::Cancellation> const& cancellation,
                                   pelno::sdk::Exception const& reason) {
  impl->closeOnCancel = cancellation->OnCancel([client = impl.get(), reason] { client->CloseLocally(reason); });
}

bool TCPClient::IsConnected() const { return impl->connection->IsConnected(); }

void TCPClient::SetErrorHandler(ErrorHandler handler) {
  impl->errorHandler.Replace(handler ? std::make_shared<ErrorHandler>(std::move(handler)) : nullptr);
}

void TCPClient::HandleTCPErrors(std::string const& message, std::error_code error, uint64_t link) {
  std::wstring const code = L" (Error code: " + std::to_wstring(error.value()) + L")";
  bool const remoteClose = error.value() == 2;
  bool const localCancel = error.value() == 125;
  std::optional<pelno::sdk::Exception> failure;
  if (remoteClose) failure.emplace("TCP connection closed by remote host", pelno::sdk::UNSPECIFIED_ERROR);
  if (!remoteClose && !localCancel) failure.emplace(message, pelno::sdk::TCP_ERROR);
  // Waiting commands first: the client's callback may take its time.
  if (failure && !impl->LinkLost(*failure, link)) {
    // The client knows the link as the one that replaced it, which is up.
    PELNO_LOG(pelno::sdk::INFO, L"Not reported, the link has been replaced since: " + WidenLeniently(message) + code);
    return;
  }
  // Nothing of this object is touched after the callback: it may destroy the client.
  bool const handled = impl->errorHandler.Use([&](ErrorHandler& callback) {
    if (!failure) return;
    if (!remoteClose) PELNO_LOG(pelno::sdk::ERROR, WidenLeniently(message) + code);
    callback(*failure);
  });
  if (!handled) PELNO_LOG(pelno::sdk::ERROR, L"No error handler set: " + WidenLeniently(message) + code);
}

}  // namespace pelno::communication
