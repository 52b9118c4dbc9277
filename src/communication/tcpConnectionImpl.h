#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "communication/tcpConnection.h"
#include "utilities/circularBuffer.h"
#include "utilities/guardedSlot.h"

namespace pelno::communication {

class TCPConnection::Impl {
 public:
  static constexpr size_t RING_CAPACITY = 0xA00000;
  static constexpr size_t RING_MIRROR_SIZE = 0x3200000;

  explicit Impl(std::shared_ptr<pelno::utilities::Cancellation> cancellation);
  ~Impl();
  Impl(Impl const&) = delete;
  Impl& operator=(Impl const&) = delete;

  void Connect(std::string_view const& host, unsigned port);
  bool IsConnected() const;
  void SendSync(std::shared_ptr<IMessage>& message);
  void SetMessageParser(std::shared_ptr<IParser> parser);
  void SetErrorHandler(LinkErrorHandler handler);
  void Close();
  void AttemptReconnect();
  void SetReconnectHandler(std::function<void()> handler);
  uint64_t LinkNumber() const;
  void LimitSendStalls(std::chrono::milliseconds limit);

  bool IsReceiveThread() const;
  // Takes over its own ownership when the last reference goes on the receive
  // thread: the receive thread destroys it once it has left the event loop.
  static void ReleaseOnReceiveThread(std::unique_ptr<Impl> self);

 private:
  void ConnectSocket();
  // Called with connectionMutex held; operation aborted once cancelled, timed out at the deadline.
  std::error_code ConnectWithin(asio::ip::tcp::endpoint const& endpoint,
                                std::chrono::steady_clock::time_point deadline);
  std::error_code WaitUntilConnected(int fd, std::chrono::steady_clock::time_point deadline) const;
  void WatchForDeadPeer();
  void AsyncWaitForBytes();
  void AsyncParseBytes(std::error_code const& error, unsigned long const& bytes);
  void RunAsioContext();
  // Writes with send calls of at most MAX_SEND_BYTES; called with connectionMutex held.
  std::error_code WriteAll(uint8_t const* data, size_t length) const;
  // Waits in slices so that a teardown or the stall limit can end the wait; operation aborted then.
  std::error_code WaitUntilWritable(int fd, std::chrono::steady_clock::time_point lastProgress) const;
  // Until a stalled write gives up; none while no limit is set.
  std::optional<std::chrono::milliseconds> StallTimeLeft(std::chrono::steady_clock::time_point lastProgress) const;
  // Reports an event loop ended by an exception; a handler that throws as well is only logged.
  void ReportStoppedLoop(std::string const& reason);
  // A failed write passes the link it was written on (see Disconnect).
  void HandleError(std::string const& message, std::error_code error,
                   std::optional<uint64_t> failedLink = std::nullopt);
  // `link` is the link that failed, passed on to the handler.
  void HandleErrorWithoutDisconnect(std::string const& message, std::error_code error, uint64_t link);
  // With `onlyLink` (after a failed write) it joins nothing and leaves the link alone unless that
  // link is still up: whoever took it down stops the loop, and a reconnect may have replaced it.
  void Disconnect(std::optional<uint64_t> onlyLink = std::nullopt);
  // False, having touched nothing, when `onlyLink` is given and is not the link that is up.
  bool DisconnectSocket(std::optional<uint64_t> onlyLink = std::nullopt);
  // Off the receive thread a failed shutdown must not escape: it is logged and the socket released.
  bool DisconnectSocketQuietly(std::optional<uint64_t> onlyLink = std::nullopt);
  bool IsConnectedNoLock() const;
  bool IsNormalCloseErrorCode(std::error_code const& error) const;
  void ReleaseWorkGuard();

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  using Clock = std::chrono::steady_clock;

  static constexpr size_t MAX_SEND_BYTES = 65536;
  // How soon a write waiting for room sees a teardown.
  static constexpr std::chrono::milliseconds WRITABLE_POLL_SLICE{20};
  // How soon a connect in progress sees a cancellation.
  static constexpr std::chrono::milliseconds CONNECT_POLL_SLICE{20};
  // Idle for KEEPALIVE_IDLE, the link is probed every KEEPALIVE_INTERVAL; once nothing has
  // been acknowledged for USER_TIMEOUT (probes or data) the kernel ends it, at the latest one
  // interval later: within DEAD_PEER_LIMIT. The probe count gives about the same bound where
  // the user timeout is not honoured for probes.
  static constexpr std::chrono::seconds KEEPALIVE_IDLE{2};
  static constexpr std::chrono::seconds KEEPALIVE_INTERVAL{1};
  static constexpr int KEEPALIVE_PROBES = 6;
  static constexpr std::chrono::milliseconds USER_TIMEOUT{8000};
  static_assert(USER_TIMEOUT + KEEPALIVE_INTERVAL < DEAD_PEER_LIMIT);
  static_assert(KEEPALIVE_IDLE + KEEPALIVE_PROBES * KEEPALIVE_INTERVAL < DEAD_PEER_LIMIT);

  std::string host = "10.10.100.11";
  uint32_t port = 4000;
  std::thread receiveThread;
  asio::io_context ioContext;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::atomic<bool> connected{false};
  pelno::utilities::CircularBuffer<uint8_t> receiveRing{RING_CAPACITY, RING_MIRROR_SIZE};
  mutable std::mutex connectionMutex;
  pelno::utilities::GuardedSlot<IParser> parser;
  pelno::utilities::GuardedSlot<LinkErrorHandler> errorHandler;
  pelno::utilities::GuardedSlot<std::function<void()>> reconnectHandler;
  std::optional<WorkGuard> workGuard;

  // Guards the work guard, which the receive thread and another thread may release at once.
  std::mutex workGuardMutex;
  // Guards the receive thread object; held while joining, so never taken on the receive thread.
  std::mutex threadMutex;
  // Serialises reconnects with each other.
  std::mutex reconnectMutex;
  std::atomic<std::thread::id> receiveThreadId{};
  // Set on the receive thread only, when it has to destroy this object itself.
  std::unique_ptr<Impl> selfOwned;
  // Counts successful connects, so that a failed write closes only the link it was written on
  // and a read completion of a replaced link is dropped. Changed under connectionMutex.
  std::atomic<uint64_t> currentLink{0};
  // Set by a teardown before it takes connectionMutex, which a write blocked on a peer that
  // stopped reading would otherwise hold for ever; cleared by the next successful connect.
  std::atomic<bool> abortSends{false};
  // While positive, a write that has not moved for this long (counted from no earlier than
  // stallLimitSince) gives up as aborted.
  std::atomic<std::chrono::milliseconds::rep> stallLimit{0};
  std::atomic<Clock::rep> stallLimitSince{0};
  // Ends a connect in progress; may be empty.
  std::shared_ptr<pelno::utilities::Cancellation> const cancellation;
};

}  // namespace pelno::communication
