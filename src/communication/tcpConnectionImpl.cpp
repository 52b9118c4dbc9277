#include "communication/tcpConnectionImpl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <optional>
#include <stdexcept>
#include <utility>

#include "pelno/sdk/exception.h"
#include "utilities/deferredJoins.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::communication {

using pelno::utilities::WidenLeniently;

namespace {

// Error values repeat across categories, so both are compared.
bool IsEndOfFile(std::error_code const& error) {
  return error.value() == asio::error::eof && error.category() == asio::error::get_misc_category();
}

bool IsOperationAborted(std::error_code const& error) {
  return error.value() == asio::error::operation_aborted && error.category() == asio::error::get_system_category();
}

std::error_code SystemError(int value) { return std::error_code(value, asio::error::get_system_category()); }

}  // namespace

TCPConnection::Impl::Impl(std::shared_ptr<pelno::utilities::Cancellation> cancellation)
    : cancellation(std::move(cancellation)) {}

TCPConnection::Impl::~Impl() {
  PELNO_LOG(pelno::sdk::DEBUG, L"Destroying TCPConnection");
  Disconnect();
}

void TCPConnection::Impl::Connect(std::string_view const& newHost, unsigned newPort) {
  host = std::string(newHost);
  port = newPort;
  {
    std::lock_guard<std::mutex> lock(receiveRing.mutex);
    receiveRing.readIndex = 0;
    receiveRing.writeIndex = 0;
  }
  {
    std::lock_guard<std::mutex> lock(workGuardMutex);
    workGuard.reset();
    workGuard.emplace(ioContext.get_executor());
  }
  // A loop stopped by an earlier Disconnect must run again.
  ioContext.restart();
  ConnectSocket();
  std::lock_guard<std::mutex> lock(threadMutex);
  receiveThread = std::thread([this] { RunAsioContext(); });
}

void TCPConnection::Impl::ConnectSocket() {
  std::error_code error = asio::error::not_found;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    socket = std::make_unique<asio::ip::tcp::socket>(ioContext);
    asio::ip::tcp::resolver resolver(ioContext);
    auto const endpoints = resolver.resolve(host, std::to_string(port));
    // One bound for the whole attempt, whatever the number of endpoints.
    auto const deadline = Clock::now() + CONNECT_TIMEOUT;
    for (auto const& entry : endpoints) {
      std::error_code ignored;
      socket->close(ignored);
      socket->open(entry.endpoint().protocol(), error);
      if (!error) error = ConnectWithin(entry.endpoint(), deadline);
      if (!error || IsOperationAborted(error)) break;
    }
    if (!error) {
      WatchForDeadPeer();
      ++currentLink;
      abortSends = false;
      connected = true;
    }
  }
  if (error) {
    HandleError("Failed to connect", error);
    throw pelno::sdk::Exception(error.message(), pelno::sdk::CONNECTION_FAILED);
  }
  PELNO_LOG(pelno::sdk::INFO, L"Connected to server on ip: " + WidenLeniently(host));
  AsyncWaitForBytes();
}

std::error_code TCPConnection::Impl::ConnectWithin(asio::ip::tcp::endpoint const& endpoint,
                                                   Clock::time_point deadline) {
  // asio's own connect waits for as long as the system retries; this one does not.
  std::error_code error;
  socket->non_blocking(true, error);
  if (error) return error;
  int const fd = socket->native_handle();
  // Interrupted, a non-blocking connect goes on in the background like one in progress.
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    error = errno == EINPROGRESS || errno == EINTR ? WaitUntilConnected(fd, deadline) : SystemError(errno);
  }
  std::error_code ignored;
  socket->non_blocking(false, ignored);
  return error;
}

std::error_code TCPConnection::Impl::WaitUntilConnected(int fd, Clock::time_point deadline) const {
  for (;;) {
    if (cancellation && cancellation->IsCancelled()) return SystemError(asio::error::operation_aborted);
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return SystemError(asio::error::timed_out);
    pollfd writable{fd, POLLOUT, 0};
    int const ready = ::poll(&writable, 1, static_cast<int>(std::min(left, CONNECT_POLL_SLICE).count()));
    if (ready < 0 && errno != EINTR) return SystemError(errno);
    if (ready <= 0) continue;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return SystemError(errno);
    return failure == 0 ? std::error_code() : SystemError(failure);
  }
}

void TCPConnection::Impl::WatchForDeadPeer() {
  int const fd = socket->native_handle();
  auto const set = [fd](int level, int option, int value) {
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
  };
  bool const watched = set(SOL_SOCKET, SO_KEEPALIVE, 1) &&
                       set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(KEEPALIVE_IDLE.count())) &&
                       set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(KEEPALIVE_INTERVAL.count())) &&
                       set(IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_PROBES) &&
                       set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(USER_TIMEOUT.count()));
  // The link still works; only a sensor that dies without closing it goes unnoticed for longer.
  if (!watched) {
    PELNO_LOG(pelno::sdk::WARNING,
              L"Cannot set up TCP keepalive on the link: " + WidenLeniently(SystemError(errno).message()));
  }
}

void TCPConnection::Impl::AsyncWaitForBytes() {
  std::lock_guard<std::mutex> lock(connectionMutex);
  if (!IsConnectedNoLock()) return;
  auto const [writeAt, writable] = receiveRing.ContiguousWritableRun();
  socket->async_read_some(asio::buffer(writeAt, writable),
                          [this, link = currentLink.load()](std::error_code const& error, std::size_t bytes) {
                            // A completion left in the loop by a link that a reconnect has
                            // replaced since must not touch the new link or its ring.
                            if (link != currentLink) return;
                            unsigned long const count = bytes;
                            AsyncParseBytes(error, count);
                          });
}

void TCPConnection::Impl::AsyncParseBytes(std::error_code const& error, unsigned long const& bytes) {
  if (error.value() != 0) {
    HandleError("Error on reading from tcp connection", error);
    return;
  }
  auto const parse = [this](IParser& current) { current.Parse(receiveRing); };
  if (bytes > 0) {
    receiveRing._PostWrite(bytes);
    {
      std::lock_guard<std::mutex> lock(receiveRing.mutex);
      receiveRing.writeIndex = (receiveRing.writeIndex + bytes) % receiveRing.capacity;
    }
    if (!parser.Use(parse)) {
      std::lock_guard<std::mutex> lock(receiveRing.mutex);
      receiveRing.readIndex = (receiveRing.readIndex + bytes) % receiveRing.capacity;
    }
  } else {
    parser.Use(parse);
  }
  if (receiveRing.ContiguousWritableSize() == 0) {
    PELNO_LOG(pelno::sdk::INFO, L"Read buffer full. Clearing. Some incoming data might be lost.");
    std::lock_guard<std::mutex> lock(receiveRing.mutex);
    receiveRing.readIndex = 0;
    receiveRing.writeIndex = 0;
  } else {
    // A ring that has been read to the end starts over at its head: the next
    // read lands in memory that is still in the cache instead of in the part
    // of the ring written longest ago. Nothing waits in it, and the parser has
    // nothing of a frame in hand when it has consumed every byte.
    std::lock_guard<std::mutex> lock(receiveRing.mutex);
    if (receiveRing.readIndex == receiveRing.writeIndex) receiveRing.readIndex = receiveRing.writeIndex = 0;
  }
  AsyncWaitForBytes();
}

void TCPConnection::Impl::RunAsioContext() {
  receiveThreadId = std::this_thread::get_id();
  std::optional<std::string> stopped;
  try {
    ioContext.run();
  } catch (std::exception const& e) {
    stopped = e.what();
  } catch (...) {
    // Whatever a callback throws must not end the process from this thread.
    stopped = "unknown exception";
  }
  if (stopped) ReportStoppedLoop(*stopped);
  receiveThreadId = std::thread::id();
  if (!selfOwned) return;
  // The last reference went on this thread: hand the thread to someone who can
  // join it and tear down here, touching nothing of this object afterwards.
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    pelno::utilities::DeferredJoins::Instance().Adopt(std::move(receiveThread));
  }
  auto const self = std::move(selfOwned);
}

void TCPConnection::Impl::ReportStoppedLoop(std::string const& reason) {
  try {
    HandleErrorWithoutDisconnect("Asio context stopped running. Exception: " + reason,
                                 std::error_code(1, std::iostream_category()), currentLink.load());
  } catch (std::exception const& e) {
    // Nothing is left above this thread to take it.
    PELNO_LOG(pelno::sdk::ERROR, L"Error handler failed: " + WidenLeniently(e.what()));
  } catch (...) {
    PELNO_LOG(pelno::sdk::ERROR, L"Error handler failed with an unknown exception.");
  }
}

void TCPConnection::Impl::ReleaseOnReceiveThread(std::unique_ptr<Impl> self) {
  Impl& impl = *self;
  impl.selfOwned = std::move(self);
  // Stops the loop; the receive thread finishes the teardown when its completion returns.
  impl.DisconnectSocketQuietly();
  impl.ReleaseWorkGuard();
  impl.ioContext.stop();
}

bool TCPConnection::Impl::IsReceiveThread() const { return receiveThreadId.load() == std::this_thread::get_id(); }

void TCPConnection::Impl::SendSync(std::shared_ptr<IMessage>& message) {
  std::error_code error;
  uint64_t link = 0;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (!IsConnectedNoLock()) {
      throw pelno::sdk::Exception("Cannot send message. Socket is not connected", pelno::sdk::UNSPECIFIED_ERROR);
    }
    link = currentLink;
    error = WriteAll(message->GetPData(), message->GetByteLength());
  }
  if (error) HandleError("Error while sending message " + std::to_string(message->GetMessageID()), error, link);
}

std::error_code TCPConnection::Impl::WriteAll(uint8_t const* data, size_t length) const {
  int const fd = socket->native_handle();
  auto lastProgress = Clock::now();
  while (length > 0) {
    // MSG_NOSIGNAL: a closed peer gives an error, never SIGPIPE.
    ssize_t const sent = ::send(fd, data, std::min(length, MAX_SEND_BYTES), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      lastProgress = Clock::now();
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    if (auto const error = WaitUntilWritable(fd, lastProgress)) return error;
  }
  return {};
}

std::error_code TCPConnection::Impl::WaitUntilWritable(int fd, Clock::time_point lastProgress) const {
  for (;;) {
    if (abortSends) return SystemError(asio::error::operation_aborted);
    auto slice = WRITABLE_POLL_SLICE;
    if (auto const left = StallTimeLeft(lastProgress)) {
      if (left->count() <= 0) return SystemError(asio::error::operation_aborted);
      slice = std::min(slice, *left);
    }
    pollfd writable{fd, POLLOUT, 0};
    int const ready = ::poll(&writable, 1, static_cast<int>(slice.count()));
    // A socket error also ends the wait; the next send reports it.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return SystemError(errno);
  }
}

std::optional<std::chrono::milliseconds> TCPConnection::Impl::StallTimeLeft(Clock::time_point lastProgress) const {
  std::chrono::milliseconds const limit(stallLimit.load());
  if (limit.count() <= 0) return std::nullopt;
  Clock::time_point const armed{Clock::duration(stallLimitSince.load())};
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(lastProgress, armed) + limit - Clock::now());
}

void TCPConnection::Impl::LimitSendStalls(std::chrono::milliseconds limit) {
  // The start first: a writer that sees the limit then sees a start no older than this one.
  stallLimitSince = Clock::now().time_since_epoch().count();
  stallLimit = limit.count();
}

bool TCPConnection::Impl::IsNormalCloseErrorCode(std::error_code const& error) const {
  return IsEndOfFile(error) || IsOperationAborted(error);
}

void TCPConnection::Impl::HandleErrorWithoutDisconnect(std::string const& message, std::error_code error,
                                                       uint64_t link) {
  if (IsOperationAborted(error)) {
    PELNO_LOG(pelno::sdk::INFO, L"TCPConnection disconnected under normal circumstances.");
    return;
  }
  std::string report;
  if (IsEndOfFile(error)) {
    PELNO_LOG(pelno::sdk::INFO, L"TCPConnection disconnected: remote side closed connection.");
    report = "TCPConnection disconnected by remote side.";
  } else {
    PELNO_LOG(pelno::sdk::ERROR, L"TCPConnection disconnected with error " + std::to_wstring(error.value()) + L": " +
                                     WidenLeniently(error.message()));
    PELNO_LOG(pelno::sdk::ERROR, L"ASIO error message: " + WidenLeniently(message));
    report = "TCPConnection error: " + message + ". Disconnecting.";
  }
  errorHandler.Use([&](LinkErrorHandler& handler) { handler(report, error, link); });
}

void TCPConnection::Impl::HandleError(std::string const& message, std::error_code error,
                                      std::optional<uint64_t> failedLink) {
  try {
    HandleErrorWithoutDisconnect(message, error, failedLink.value_or(currentLink.load()));
  } catch (...) {
    // A throwing handler must not leave the link half open.
    Disconnect(failedLink);
    throw;
  }
  Disconnect(failedLink);
}

void TCPConnection::Impl::ReleaseWorkGuard() {
  std::lock_guard<std::mutex> lock(workGuardMutex);
  workGuard.reset();
}

void TCPConnection::Impl::Disconnect(std::optional<uint64_t> onlyLink) {
  bool const onReceiveThread = IsReceiveThread();
  // A failure on the receive thread leaves the loop through RunAsioContext, which reports it.
  bool const taken = onReceiveThread ? DisconnectSocket(onlyLink) : DisconnectSocketQuietly(onlyLink);
  if (!taken) return;
  ReleaseWorkGuard();
  ioContext.stop();
  // After a failed write the receive thread may be inside a callback that waits for the
  // send thread (a client destroyed there), so it is not joined then.
  if (onReceiveThread || onlyLink) return;
  std::lock_guard<std::mutex> lock(threadMutex);
  if (receiveThread.joinable()) {
    receiveThread.join();
    PELNO_LOG(pelno::sdk::DEBUG, L"Asio connection thread properly exited.");
  }
}

bool TCPConnection::Impl::DisconnectSocket(std::optional<uint64_t> onlyLink) {
  // Before the lock: a write blocked on a peer that stopped reading holds it until it sees this.
  if (!onlyLink) abortSends = true;
  bool shutDown = false;
  {
    std::lock_guard<std::mutex> lock(connectionMutex);
    if (onlyLink && (!IsConnectedNoLock() || currentLink != *onlyLink)) return false;
    if (!socket) return true;
    if (IsConnectedNoLock()) {
      connected = false;
      socket->cancel();
      socket->shutdown(asio::ip::tcp::socket::shutdown_both);
      socket->close();
      shutDown = true;
    }
    socket.reset();
  }
  if (shutDown) PELNO_LOG(pelno::sdk::DEBUG, L"Asio socket shut down.");
  return true;
}

bool TCPConnection::Impl::DisconnectSocketQuietly(std::optional<uint64_t> onlyLink) {
  try {
    return DisconnectSocket(onlyLink);
  } catch (std::exception const& e) {
    // The loss itself has been reported already; close what is left.
    PELNO_LOG(pelno::sdk::ERROR, L"Failed to shut the socket down cleanly: " + WidenLeniently(e.what()));
    std::lock_guard<std::mutex> lock(connectionMutex);
    socket.reset();
    return true;
  }
}

bool TCPConnection::Impl::IsConnected() const {
  std::lock_guard<std::mutex> lock(connectionMutex);
  return IsConnectedNoLock();
}

bool TCPConnection::Impl::IsConnectedNoLock() const { return socket && socket->is_open() && connected; }

void TCPConnection::Impl::SetMessageParser(std::shared_ptr<IParser> fresh) { parser.Replace(std::move(fresh)); }

void TCPConnection::Impl::SetErrorHandler(LinkErrorHandler handler) {
  errorHandler.Replace(handler ? std::make_shared<LinkErrorHandler>(std::move(handler)) : nullptr);
}

void TCPConnection::Impl::Close() {
  // As a disconnect, less the join: the receive thread may be inside a callback that
  // waits for the caller, and the destructor joins it anyway.
  DisconnectSocketQuietly();
  ReleaseWorkGuard();
  ioContext.stop();
}

void TCPConnection::Impl::AttemptReconnect() {
  if (IsReceiveThread()) {
    // It would have to join the thread it runs on.
    throw std::logic_error("TCPConnection cannot reconnect from its own receive thread");
  }
  {
    std::lock_guard<std::mutex> lock(reconnectMutex);
    Disconnect();
    Connect(std::string(host), port);
  }
  reconnectHandler.Use([](std::function<void()>& handler) { handler(); });
}

void TCPConnection::Impl::SetReconnectHandler(std::function<void()> handler) {
  reconnectHandler.Replace(handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr);
}

uint64_t TCPConnection::Impl::LinkNumber() const { return currentLink.load(); }

}  // namespace pelno::communication
