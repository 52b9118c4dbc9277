#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "communication/iMessage.h"
#include "communication/iParser.h"
#include "utilities/cancellation.h"

namespace pelno::communication {

// The SDK's one TCP link to the sensor. Connects in the constructor, reads on a
// receive thread of its own into a receive ring that it hands to the parser
// after every read, writes whole frames for the send thread, and reports every
// transport failure to one error handler. It never reconnects by itself.
class TCPConnection {
 public:
  using ErrorHandler = std::function<void(std::string const&, std::error_code)>;
  // The same, told which link failed (see LinkNumber): a report can come after a reconnect.
  using LinkErrorHandler = std::function<void(std::string const&, std::error_code, uint64_t link)>;

  // How long a connect may take: an address that does not answer fails like one
  // that refuses, with the timeout's text ("Connection timed out").
  static constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3000};
  // A link that stops acknowledging (pulled cable, power lost) fails with "Connection
  // timed out" at most this long after the last byte the sensor acknowledged, idle or
  // not: TCP keepalive probes it while nothing is sent, and unacknowledged data or
  // probes end it after the user timeout. A sensor whose process merely stopped still
  // acknowledges; only once it has left the socket buffers full of unread commands
  // for the user timeout (8 s) does the kernel give the link up the same way.
  static constexpr std::chrono::seconds DEAD_PEER_LIMIT{10};

  // Throws pelno::sdk::Exception (code 0) when no endpoint accepts the
  // connection within CONNECT_TIMEOUT, and the resolver's std::system_error when
  // the host does not resolve; nothing is left running then.
  TCPConnection(std::string_view const& host, unsigned port);
  // Also gives up connecting, with operation aborted as the error, once `cancellation`
  // is cancelled (within a few tens of milliseconds); the same for AttemptReconnect.
  TCPConnection(std::string_view const& host, unsigned port,
                std::shared_ptr<pelno::utilities::Cancellation> cancellation);
  // Release the last reference on another thread than the receive thread if
  // you can; released on the receive thread, the connection is torn down once
  // that thread has left its event loop.
  ~TCPConnection();
  TCPConnection(TCPConnection const&) = delete;
  TCPConnection& operator=(TCPConnection const&) = delete;

  bool IsConnected() const;
  // Throws pelno::sdk::Exception code 1 when not connected; a write failure
  // goes to the error handler and the link is closed.
  void SendSync(std::shared_ptr<IMessage>& message);
  // Bytes received while no parser is set are discarded. Returns once a parse
  // with the previous parser on the receive thread has finished.
  void SetMessageParser(std::shared_ptr<IParser> parser);
  // Returns once a call of the previous handler on another thread has finished.
  void SetErrorHandler(ErrorHandler handler);
  void SetLinkErrorHandler(LinkErrorHandler handler);
  // Closes the link here and reports nothing (as any local cancel); a write in
  // progress gives up. Never waits for the receive thread, which ends once a call
  // it is in returns and is joined by the destructor. Safe on any thread.
  void Close();
  // Disconnects and connects again to the same host and port; throws what the
  // constructor throws. Must not be called on the receive thread (std::logic_error).
  // On success the reconnect handler is called on the calling thread.
  void AttemptReconnect();
  // Returns once a call of the previous handler on another thread has finished.
  void SetReconnectHandler(std::function<void()> handler);
  // Counts the successful connects so far; tells one link from the next. Never waits, unlike
  // IsConnected, which waits for a write or a connect in progress.
  uint64_t LinkNumber() const;
  // From now on a write that has not moved for `limit` gives up (reported as a local abort,
  // operation aborted) and the link is closed; for a teardown that must not wait for ever on a
  // sensor that stopped reading. Zero lifts the limit. A disconnect ends such a wait at once.
  void LimitSendStalls(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace pelno::communication
