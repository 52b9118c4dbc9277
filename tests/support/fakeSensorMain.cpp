// Runs a fake sensor that answers commands, for tests and benchmarks that drive a
// node process.
// Usage: pelno_fake_sensor [port [lines-per-second]] [--points-per-line N]
//                          [--lines-per-frame N] [--point-type compact|extended]
//   port: default 4000; 0 picks a free port.
//   lines-per-second: streams scan lines at that rate while the sensor runs
//   (between a start and a stop command), making up for late wake-ups as a
//   real sensor's steady rate would; none by default.
//   --points-per-line: points in each streamed line (default 32).
//   --lines-per-frame: lines of one frame, 1 to 256 (default 64).
//   --point-type: compact (0x60, 26 bytes a point, the default) or extended
//   (0x6F, 69 bytes); the numbers are taken as well.
// Line i has the stamp 1 s + frame x 100 ms + line x 1 ms, frame and line counted
// from 0 (frames longer than 100 lines take lines x 1 ms), so a receiver can tell
// from a stamp which line it is.
// Prints "listening on 127.0.0.1:<port>" once it accepts connections and runs
// until SIGINT or SIGTERM; on SIGUSR1 it prints "streamed <n> lines", the lines
// written in full so far.
#include <pthread.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/fakeSensor.h"

namespace {

std::optional<unsigned long> Number(char const* text, int base = 10) {
  char* end = nullptr;
  if (*text == '\0' || *text == '-') return std::nullopt;
  unsigned long const value = std::strtoul(text, &end, base);
  if (*end != '\0') return std::nullopt;
  return value;
}

std::optional<uint8_t> PointType(std::string const& text) {
  using pelno::test::PointCloudPayload;
  if (text == "compact") return PointCloudPayload::COMPACT;
  if (text == "extended") return PointCloudPayload::EXTENDED;
  auto const value = Number(text.c_str(), 0);
  if (value == PointCloudPayload::COMPACT || value == PointCloudPayload::EXTENDED) return static_cast<uint8_t>(*value);
  return std::nullopt;
}

// Fills stream and port from the arguments; false on anything it cannot use.
bool Parse(int argc, char** argv, unsigned long& port, pelno::test::PointCloudStream& stream) {
  std::vector<char const*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string const name = argv[i];
    if (name.rfind("--", 0) != 0) {
      positional.push_back(argv[i]);
      continue;
    }
    if (i + 1 >= argc) return false;
    char const* value = argv[++i];
    if (name == "--points-per-line") {
      auto const points = Number(value);
      if (!points || *points == 0) return false;
      stream.pointsPerLine = *points;
    } else if (name == "--lines-per-frame") {
      auto const lines = Number(value);
      if (!lines || *lines < 1 || *lines > 256) return false;
      stream.linesPerFrame = *lines;
    } else if (name == "--point-type") {
      auto const type = PointType(value);
      if (!type) return false;
      stream.pointType = *type;
    } else {
      return false;
    }
  }
  if (positional.size() > 2) return false;
  if (!positional.empty()) {
    auto const value = Number(positional[0]);
    if (!value || *value > 65535) return false;
    port = *value;
  }
  if (positional.size() == 2) {
    char* end = nullptr;
    stream.linesPerSecond = std::strtod(positional[1], &end);
    if (*end != '\0' || !(stream.linesPerSecond > 0)) return false;
  }
  stream.frameIntervalUs = std::max<uint64_t>(stream.frameIntervalUs, stream.linesPerFrame * stream.lineIntervalUs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 4000;
  pelno::test::PointCloudStream stream;
  if (!Parse(argc, argv, port, stream)) {
    std::cerr << "usage: " << argv[0]
              << " [port [lines-per-second]] [--points-per-line N] [--lines-per-frame N]"
                 " [--point-type compact|extended]\n";
    return 2;
  }
  // Blocked before the io thread starts, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  pelno::test::FakeSensor::Options options;
  options.port = static_cast<uint16_t>(port);
  pelno::test::FakeSensor sensor(options);
  sensor.AnswerLikeASensor();
  if (stream.linesPerSecond > 0) {
    stream.onlyWhileRunning = true;
    stream.keepRate = true;
    sensor.StartStreaming(stream);
  }
  std::cout << "listening on 127.0.0.1:" << sensor.Port() << std::endl;

  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) return 0;
    std::cout << "streamed " << sensor.StreamedLines() << " lines" << std::endl;
  }
}
