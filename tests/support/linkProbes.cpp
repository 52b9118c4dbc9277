/*
 * Probes for network and thread tests on Linux. UnansweringListener binds a loopback listener with
 * backlog 0, then fills its accept queue with non-blocking connects that are never accepted. A
 * later connect to its port then stalls. ThreadCount and OtherThreadsAsleep read /proc/self/task.
 * ClientSocketTo scans /proc/self/fd for a TCP socket whose peer has a given port.
 */
#include "support/linkProbes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace pelno::test {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects without blocking; true when the handshake completed within the wait.
bool ConnectsWithin(int fd, uint16_t port, int waitMs) {
  sockaddr_in const address = Loopback(port);
  // Loopback connects can finish at once. Otherwise EINPROGRESS means the handshake is under way.
  if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd writable{fd, POLLOUT, 0};
  // A timeout (0) or a poll error both count as not connected.
  if (::poll(&writable, 1, waitMs) != 1) return false;
  int failure = 0;
  socklen_t length = sizeof failure;
  // Writability alone does not mean success; SO_ERROR holds the connect's outcome, and 0 means it
  // completed.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) == 0 && failure == 0;
}

// The state letter of /proc/self/task/<id>/stat, after the parenthesised name.
char TaskState(std::string const& id) {
  std::ifstream in("/proc/self/task/" + id + "/stat");
  std::string line;
  std::getline(in, line);
  // Searching from the end copes with a thread name that itself contains ')'. The state letter
  // follows ") ", hence close + 2.
  auto const close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

UnansweringListener::UnansweringListener() {
  listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port; getsockname below reads back the one chosen.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  // Backlog 0: the kernel lets one connection wait in the accept queue; the next SYNs are dropped.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 0) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws gets no destructor call, so every descriptor opened so far is
    // closed here by hand.
    if (listener >= 0) ::close(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  for (int attempt = 0; attempt < 16; ++attempt) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // Each completed connect holds one queue slot, so its descriptor is kept open until
    // destruction.
    if (ConnectsWithin(fd, port, 200)) {
      queued.push_back(fd);
      continue;
    }
    // This one hangs: so will the next connect.
    ::close(fd);
    return;
  }
  // All 16 connects completed, so the queue never filled.
  for (int fd : queued) ::close(fd);
  ::close(listener);
  throw std::runtime_error("the accept queue of a listener with backlog 0 did not fill");
}

UnansweringListener::~UnansweringListener() {
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

size_t ThreadCount() {
  size_t count = 0;
  // Each thread has one subdirectory; is_directory adds 1 per entry.
  for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) count += task.is_directory();
  return count;
}

bool OtherThreadsAsleep() {
  // The calling thread's kernel id, as a string, to match the task directory names.
  auto const self = std::to_string(::syscall(SYS_gettid));
  for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string const id = task.path().filename().string();
    // 'S' is the interruptible sleep state. Any other letter, including '?' for a thread that
    // exited meanwhile, makes the answer false.
    if (id != self && TaskState(id) != 'S') return false;
  }
  return true;
}

int ClientSocketTo(uint16_t serverPort) {
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    char* end = nullptr;
    std::string const name = entry.path().filename().string();
    long const fd = std::strtol(name.c_str(), &end, 10);
    // Skips entries whose names are not wholly decimal.
    if (end == name.c_str() || *end != '\0') continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // Non-sockets fail SO_TYPE and are skipped, as is the descriptor the directory scan itself
    // holds open.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) {
      continue;
    }
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    // Matches on address family and peer port; the first such socket found is returned.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == serverPort) {
      return static_cast<int>(fd);
    }
  }
  return -1;
}

}  // namespace pelno::test
