/*
 * Interposes connect, send and sendmsg in this process so that tests can watch and steer the
 * transport code beneath them. Each wrapper looks up the next definition of its function with
 * dlsym(RTLD_NEXT) on its first call and forwards to it unless its own step ends the call. While
 * recording is on, send and sendmsg append each requested length to a shared list. send can be
 * armed to fail once on one socket, and connect can be held in a wait that the test-side functions
 * start, observe and release through one mutex and condition variable. The last helpers read
 * kernel limits and socket queues from /proc.
 */
#include "transportProbes.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Read without the mutex in Record, so a send made while recording is off takes no lock.
std::atomic<bool> recording{false};
std::mutex sizesMutex;
std::vector<size_t> sizes;

void Record(size_t size) {
  if (!recording) return;
  std::lock_guard<std::mutex> lock(sizesMutex);
  sizes.push_back(size);
}

template <typename Function>
Function Next(char const* name) {
  void* const symbol = dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  // memcpy moves the object pointer from dlsym into a function pointer without casting between the
  // two pointer kinds.
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

std::mutex connectMutex;
std::condition_variable connectChanged;
bool holdingConnects = false;
size_t heldConnects = 0;
// Bounds each held connect, so a test that never calls ReleaseConnects stalls a connect for ten
// seconds rather than forever.
constexpr auto CONNECT_HOLD_LIMIT = std::chrono::seconds(10);

}  // namespace

// Interposed so that a test can keep a connect (and the lock its caller holds) waiting.
extern "C" int connect(int fd, sockaddr const* address, socklen_t length) {
  // Resolved once, on the first call, and shared by all later calls.
  static auto const next = Next<int (*)(int, sockaddr const*, socklen_t)>("connect");
  {
    std::unique_lock<std::mutex> lock(connectMutex);
    if (holdingConnects) {
      ++heldConnects;
      // Wakes WaitForHeldConnect, which waits for heldConnects to become nonzero.
      connectChanged.notify_all();
      connectChanged.wait_for(lock, CONNECT_HOLD_LIMIT, [] { return !holdingConnects; });
      --heldConnects;
    }
  }
  // The real connect runs after the lock is released, so a long connect never blocks HoldConnects
  // or ReleaseConnects.
  return next(fd, address, length);
}

namespace {

// A socket whose next send() fails, packed with the error: fd in the high half, error in the low.
std::atomic<uint64_t> failingSend{0};

}  // namespace

// Interposed so that the test can see how large each write asked for is, and make one fail.
extern "C" ssize_t send(int fd, void const* buffer, size_t length, int flags) {
  static auto const next = Next<ssize_t (*)(int, void const*, size_t, int)>("send");
  Record(length);
  uint64_t armed = failingSend.load();
  // The loop exits once the value is 0 or names another socket, so exactly one matching send
  // consumes an armed failure. If another thread clears it first, the failed exchange reloads
  // armed as 0; a spurious failure of the weak exchange simply retries.
  while (armed != 0 && static_cast<int>(armed >> 32) == fd) {
    if (failingSend.compare_exchange_weak(armed, 0)) {
      errno = static_cast<int>(armed & 0xFFFFFFFFu);
      return -1;
    }
  }
  return next(fd, buffer, length, flags);
}

// Records the total of all iovec lengths, the size of the one gathered write. FailNextSendOn does
// not affect it.
extern "C" ssize_t sendmsg(int fd, msghdr const* message, int flags) {
  static auto const next = Next<ssize_t (*)(int, msghdr const*, int)>("sendmsg");
  size_t length = 0;
  for (size_t i = 0; i < message->msg_iovlen; ++i) length += message->msg_iov[i].iov_len;
  Record(length);
  return next(fd, message, flags);
}

namespace pelno::test {

void StartRecordingSends() {
  // The list is cleared before recording is switched on, so it never holds sizes from an earlier
  // run.
  std::lock_guard<std::mutex> lock(sizesMutex);
  sizes.clear();
  recording = true;
}

std::vector<size_t> StopRecordingSends() {
  // The flag is cleared before the lock is taken, so a send that already passed the check in
  // Record may still add its size before the copy is made.
  recording = false;
  std::lock_guard<std::mutex> lock(sizesMutex);
  return sizes;
}

void FailNextSendOn(int fd, int error) {
  // The fd is narrowed to uint32_t before the shift, so a negative fd does not sign-extend over
  // the error half. For example, fd 7 and error 32 pack to 0x0000000700000020.
  failingSend = static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32 | static_cast<uint32_t>(error);
}

size_t SendBufferLimit() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  // 4u << 20 is 4 MiB (4,194,304 bytes), the value maximum starts with before the file is read.
  size_t minimum = 0, initial = 0, maximum = 4u << 20;
  in >> minimum >> initial >> maximum;
  return maximum;
}

void HoldConnects() {
  std::lock_guard<std::mutex> lock(connectMutex);
  holdingConnects = true;
}

void ReleaseConnects() {
  {
    std::lock_guard<std::mutex> lock(connectMutex);
    holdingConnects = false;
  }
  connectChanged.notify_all();
}

bool WaitForHeldConnect(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(connectMutex);
  return connectChanged.wait_for(lock, timeout, [] { return heldConnects > 0; });
}

bool ConnectsHeld() {
  std::lock_guard<std::mutex> lock(connectMutex);
  return holdingConnects && heldConnects > 0;
}

bool ClientIsIdle(uint16_t serverPort) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue ...; addresses as hex ip:port.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Skips the column heading line.
  std::getline(tcp, line);
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // The port is the hex text after the colon of rem_address. For example, 0100007F:1F90 gives
    // 0x1F90, which is 8080.
    if (std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) != serverPort) continue;
    found = true;
    // Takes the rx_queue half of tx_queue:rx_queue. A nonzero value means received bytes are still
    // unread, so the client is not idle.
    if (std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
  }
  // Fails when no entry has that remote port, so a connection that is missing is never reported as
  // idle.
  return found && OtherThreadsAsleep();
}

}  // namespace pelno::test
