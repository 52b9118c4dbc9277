// Runs a fake sensor that answers commands, for tests and benchmarks that drive a
// node process, and for users trying the driver without hardware (usage: USAGE
// below, or --help).
// With a rate, lines flow only between a start and a stop command, and late
// wake-ups are made up for as a real sensor's steady rate would.
// Line i has the stamp 1 s + frame x 100 ms + line x 1 ms, frame and line counted
// from 0 (frames longer than 100 lines take lines x 1 ms), so a receiver can tell
// from a stamp which line it is.
// On SIGUSR1 it prints "streamed <n> lines", the lines written in full so far.
#include <pthread.h>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/fakeSensor.h"
#include "support/fakeSensorStamps.h"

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

constexpr char const* USAGE =
    " [port [lines-per-second]] [--points-per-line N] [--lines-per-frame N] [--point-type compact|extended]\n"
    "\n"
    "A fake lidar sensor on 127.0.0.1 that answers start, stop and status requests like a sensor.\n"
    "  port                default 4000; 0 picks a free one\n"
    "  lines-per-second    streams scan lines at this rate (a number above 0) while started\n"
    "  --points-per-line   points in each line, from 1 (default 32)\n"
    "  --lines-per-frame   lines of one frame, 1 to 256 (default 64)\n"
    "  --point-type        compact (0x60, the default) or extended (0x6F)\n"
    "Prints \"listening on 127.0.0.1:<port>\" once it accepts connections and runs until\n"
    "Ctrl-C; SIGUSR1 makes it print \"streamed <n> lines\".\n";

// Fills stream and port; on anything it cannot use, returns why.
std::optional<std::string> Parse(int argc, char** argv, unsigned long& port, pelno::test::PointCloudStream& stream) {
  std::vector<char const*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string const name = argv[i];
    if (name.rfind("--", 0) != 0) {
      positional.push_back(argv[i]);
      continue;
    }
    if (name != "--points-per-line" && name != "--lines-per-frame" && name != "--point-type") {
      return "unknown option '" + name + "'";
    }
    if (i + 1 >= argc) return name + " needs a value";
    char const* value = argv[++i];
    if (name == "--points-per-line") {
      auto const points = Number(value);
      if (!points || *points == 0) return "--points-per-line must be a whole number from 1, not '" + std::string(value) + "'";
      stream.pointsPerLine = *points;
    } else if (name == "--lines-per-frame") {
      auto const lines = Number(value);
      if (!lines || *lines < 1 || *lines > 256) {
        return "--lines-per-frame must be a whole number from 1 to 256, not '" + std::string(value) + "'";
      }
      stream.linesPerFrame = *lines;
    } else {
      auto const type = PointType(value);
      if (!type) return "--point-type must be compact or extended, not '" + std::string(value) + "'";
      stream.pointType = *type;
    }
  }
  if (positional.size() > 2) return "too many arguments ('" + std::string(positional[2]) + "')";
  if (!positional.empty()) {
    auto const value = Number(positional[0]);
    if (!value || *value > 65535) return "port must be a whole number from 0 to 65535, not '" + std::string(positional[0]) + "'";
    port = *value;
  }
  if (positional.size() == 2) {
    char* end = nullptr;
    stream.linesPerSecond = std::strtod(positional[1], &end);
    if (*positional[1] == '\0' || *end != '\0' || !(stream.linesPerSecond > 0) || !std::isfinite(stream.linesPerSecond)) {
      return "lines-per-second must be a number above 0, not '" + std::string(positional[1]) + "'";
    }
  }
  stream.frameIntervalUs =
      pelno::test::FakeFrameIntervalUs(stream.linesPerFrame, stream.frameIntervalUs, stream.lineIntervalUs);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 4000;
  pelno::test::PointCloudStream stream;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << "usage: " << argv[0] << USAGE;
      return 0;
    }
  }
  if (auto const error = Parse(argc, argv, port, stream)) {
    std::cerr << argv[0] << ": " << *error << "\n\nusage: " << argv[0] << USAGE;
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
