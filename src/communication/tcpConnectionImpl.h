#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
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

  Impl();
  ~Impl();
  Impl(Impl const&) = delete;
  Impl& operator=(Impl const&) = delete;

  void Connect(std::string_view const& host, unsigned port);
  bool IsConnected() const;
  void SendSync(std::shared_ptr<IMessage>& message);
  void SetMessageParser(std::shared_ptr<IParser> parser);
  void SetErrorHandler(ErrorHandler handler);
  void AttemptReconnect();

  bool IsReceiveThread() const;
  // Takes over its own ownership when the last reference goes on the receive
  // thread: the receive thread destroys it once it has left the event loop.
  static void ReleaseOnReceiveThread(std::unique_ptr<Impl> self);

 private:
  void ConnectSocket();
  void AsyncWaitForBytes();
  void AsyncParseBytes(std::error_code const& error, unsigned long const& bytes);
  void RunAsioContext();
  // Reports an event loop ended by an exception; a handler that throws as well is only logged.
  void ReportStoppedLoop(std::string const& reason);
  void HandleError(std::string const& message, std::error_code error, bool joinReceiveThread = true);
  void HandleErrorWithoutDisconnect(std::string const& message, std::error_code error);
  void Disconnect(bool joinReceiveThread = true);
  void DisconnectSocket();
  // Off the receive thread a failed shutdown must not escape: it is logged and the socket released.
  void DisconnectSocketQuietly();
  bool IsConnectedNoLock() const;
  bool IsNormalCloseErrorCode(std::error_code const& error) const;
  void ReleaseWorkGuard();

  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::string host = "10.10.100.11";
  uint32_t port = 4000;
  std::thread receiveThread;
  asio::io_context ioContext;
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::atomic<bool> connected{false};
  pelno::utilities::CircularBuffer<uint8_t> receiveRing{RING_CAPACITY, RING_MIRROR_SIZE};
  mutable std::mutex connectionMutex;
  pelno::utilities::GuardedSlot<IParser> parser;
  pelno::utilities::GuardedSlot<ErrorHandler> errorHandler;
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
};

}  // namespace pelno::communication
