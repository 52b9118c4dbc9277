#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/linkProbes.h"

namespace pelno::test {

// Sizes asked of send() and sendmsg() by any thread of this process while
// recording is on (the test program interposes both calls).
void StartRecordingSends();
std::vector<size_t> StopRecordingSends();

// The next send() on the socket fd fails with the error, as a write to a broken link does.
void FailNextSendOn(int fd, int error);

// The most the kernel lets a TCP socket buffer for sending (tcp_wmem's maximum).
size_t SendBufferLimit();

// While held, connect() on any thread of this process waits before it starts
// (at most ten seconds) until ReleaseConnects; a reconnect then sits inside its
// connect for as long as a test needs.
void HoldConnects();
void ReleaseConnects();
// Waits until a connect is being held.
bool WaitForHeldConnect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
bool ConnectsHeld();

// True when the loopback connection whose remote port is `serverPort` has no
// received bytes waiting to be read and every other thread of the process is
// asleep, i.e. the client's receive thread has dealt with all it was sent.
bool ClientIsIdle(uint16_t serverPort);

}  // namespace pelno::test
