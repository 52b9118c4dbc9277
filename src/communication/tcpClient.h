#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "communication/iMessageDispatcher.h"
#include "communication/tcpConnection.h"
#include "pelno/sdk/exception.h"
#include "utilities/cancellation.h"

namespace pelno::communication {

// Queues outgoing frames and writes them on a send thread of its own, started
// on demand, stamping each with the running counter and valid checksums. It is
// the connection's error handler and passes transport failures on to the
// client's error callback as pelno::sdk::Exception (code 1 for a remote close,
// 28 for any other failure; a local cancel is not reported). Frames queued
// while the link is down wait for it; a reconnect of the connection sends them.
class TCPClient : public IMessageDispatcher {
 public:
  using ErrorHandler = std::function<void(pelno::sdk::Exception const&)>;

  // Throws std::invalid_argument for an empty connection pointer.
  TCPClient(std::shared_ptr<TCPConnection>& connection, size_t maxQueueSize);
  // Waits until every queued frame is written or the link is down; a write that makes no
  // progress for a tenth of a second is given up and the link closed.
  ~TCPClient() override;
  TCPClient(TCPClient const&) = delete;
  TCPClient& operator=(TCPClient const&) = delete;

  // Never blocks on the network. Throws std::length_error when maxQueueSize
  // frames are queued or in flight, std::invalid_argument for an empty pointer.
  void SendAsync(std::shared_ptr<IMessage> message) override;
  // The link is known to be lost from its first reported failure (a remote close, a reset,
  // any other failure of the connection, a failed reconnect) until a reconnect succeeds;
  // the failure thrown and passed on is that first one, as the error callback gets it.
  // A failure reported for a link that a reconnect has replaced since only reaches the
  // commands sent before that reconnect. Once closed by a cancellation, for good, with
  // the cancellation's reason.
  LinkWatch SendWatchingLink(std::shared_ptr<IMessage> message, LinkLossCallback onLoss) override;
  bool IsConnected() const;
  // Returns once a call of the previous callback on another thread has finished.
  void SetErrorHandler(ErrorHandler handler);
  // Once `cancellation` is cancelled (at once if it is already), commands waiting on the
  // link fail with `reason`, later ones are refused with it, and the link is closed here
  // without a report to the error callback. Call it once, before the client is shared.
  void CloseWhenCancelled(std::shared_ptr<pelno::utilities::Cancellation> const& cancellation,
                          pelno::sdk::Exception const& reason);

  // Test seam: called, when set, on the send thread right after it found the link down and
  // before it decides whether to stop, so that a test can hold it there.
  static void SetLinkDownProbe(void (*probe)());

 private:
  void HandleTCPErrors(std::string const& message, std::error_code error, uint64_t link);

  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::communication
