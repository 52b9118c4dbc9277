#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelno::test {

// A listening socket on 127.0.0.1 whose accept queue is full: a connect to its
// port hangs in SYN retries, as to an address where nothing answers. Throws
// std::runtime_error when the queue cannot be filled.
class UnansweringListener {
 public:
  UnansweringListener();
  ~UnansweringListener();
  UnansweringListener(UnansweringListener const&) = delete;
  UnansweringListener& operator=(UnansweringListener const&) = delete;

  uint16_t Port() const { return port; }

 private:
  int listener = -1;
  uint16_t port = 0;
  // Connected, never accepted.
  std::vector<int> queued;
};

// Threads of this process.
size_t ThreadCount();

// True when every thread of this process but the calling one is asleep.
bool OtherThreadsAsleep();

// The file descriptor of this process's TCP socket connected to 127.0.0.1:serverPort, or -1.
int ClientSocketTo(uint16_t serverPort);

}  // namespace pelno::test
