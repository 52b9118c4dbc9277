// A sensor that loses power or its cable stops acknowledging without closing the
// link; a loopback that always answers cannot show what the SDK makes of that.
// Run in a network namespace of its own with only loopback (CTest runs it so),
// the test takes the loopback interface down, so that the fake sensor falls
// silent the way a dead sensor does, and expects the link to be reported lost
// within the limit: idle, or with a command waiting for its answer.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "communication/tcpConnection.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/sensorFactory.h"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/recorder.h"

using pelno::communication::TCPConnection;
using pelno::test::FakeSensor;
using pelno::test::Recorder;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Only when loopback is all there is, and the namespace is not the one of the process
// that started this one: taking the interface down anywhere else would cut the loopback
// that the machine's other programs use.
bool InANetworkNamespaceOfOurOwn() {
  std::error_code error;
  auto const own = std::filesystem::read_symlink("/proc/self/ns/net", error);
  if (error) return false;
  auto const parents = std::filesystem::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/net", error);
  if (error || own == parents) return false;
  struct if_nameindex* const interfaces = if_nameindex();
  if (interfaces == nullptr) return false;
  bool onlyLoopback = true;
  for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
    onlyLoopback = onlyLoopback && std::strcmp(entry->if_name, "lo") == 0;
  }
  if_freenameindex(interfaces);
  return onlyLoopback;
}

void SetLoopbackUp(bool up) {
  int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool const read = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
  }
  bool const written = read && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  ASSERT_TRUE(written) << std::strerror(errno);
}

struct Report {
  int code;
  std::string what;
};

TEST(DeadPeer, ALinkThatStopsAcknowledgingIsReportedLostWithinTheLimit) {
  if (!InANetworkNamespaceOfOurOwn()) {
    GTEST_SKIP() << "needs a network namespace of its own with only loopback; CTest runs it in one";
  }
  std::string const lost = "TCPConnection error: Error on reading from tcp connection. Disconnecting.";
  for (bool const commandWaiting : {false, true}) {
    SCOPED_TRACE(commandWaiting ? "a command waiting" : "idle");
    ASSERT_NO_FATAL_FAILURE(SetLoopbackUp(true));
    pelno::test::LogCapture log;
    Recorder<Report> errors;
    FakeSensor fake;
    fake.AnswerLikeASensor();
    pelno::sdk::SensorFactory factory;
    factory.SetErrorCallback([&](pelno::sdk::Exception const& e) { errors.Add({e.GetType(), e.what()}); });
    auto sensor = factory.Build("127.0.0.1", fake.Port());

    // Everything sent so far has been acknowledged.
    ASSERT_NO_FATAL_FAILURE(SetLoopbackUp(false));
    auto const silent = Clock::now();
    std::future<Report> command;
    if (commandWaiting) {
      command = std::async(std::launch::async, [&] {
        try {
          sensor->GetErrors(60000);
        } catch (pelno::sdk::Exception const& e) {
          return Report{e.GetType(), e.what()};
        }
        return Report{-1, "answered"};
      });
    }
    bool const reported = errors.WaitForCount(1, TCPConnection::DEAD_PEER_LIMIT + 5s);
    auto const took = Clock::now() - silent;
    ASSERT_TRUE(reported) << "no loss reported";
    std::cout << "reported lost " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the sensor fell silent\n";
    EXPECT_LT(took, TCPConnection::DEAD_PEER_LIMIT);
    EXPECT_EQ(errors.All()[0].code, pelno::sdk::TCP_ERROR);
    EXPECT_NE(errors.All()[0].what.find(lost), std::string::npos) << errors.All()[0].what;
    if (commandWaiting) {
      ASSERT_EQ(command.wait_for(1s), std::future_status::ready);
      Report const failed = command.get();
      EXPECT_EQ(failed.code, pelno::sdk::TCP_ERROR);
      EXPECT_NE(failed.what.find(lost), std::string::npos) << failed.what;
    } else {
      // Probes that nobody answers, as with a dead sensor: the kernel gives up with a timeout.
      EXPECT_TRUE(log.Contains(L"TCPConnection disconnected with error " + std::to_wstring(ETIMEDOUT)));
    }
    sensor.reset();
  }
}

}  // namespace
