// Runs a fake sensor that answers commands, for tests and benchmarks that drive a
// node process, and for users trying the driver without hardware (usage: SYNOPSIS
// and USAGE below, or --help).
// With a rate, lines flow only between a start and a stop command, and late
// wake-ups are made up for as a real sensor's steady rate would.
// Line i has the stamp 1 s + frame x 100 ms + line x 1 ms, frame and line counted
// from 0 (frames longer than 100 lines take lines x 1 ms), so a receiver can tell
// from a stamp which line it is.
// On SIGUSR1 it prints "streamed <n> lines", the lines written in full so far.
// It serves one client at a time, as the device does, unless told otherwise, and
// models the device's reboot (FakeSensor::AnswerLikeASensor).
#include <pthread.h>
#include <atomic>
#include <chrono>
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

constexpr char const* SYNOPSIS =
    " [port [lines-per-second]] [--points-per-line N] [--lines-per-frame N] [--point-type compact|extended]\n"
    "       [--max-clients N] [--reboot-seconds S]\n";
constexpr char const* USAGE =
    "\n"
    "A fake lidar sensor on 127.0.0.1 that answers start, stop, status and reboot requests like a sensor.\n"
    "  port                default 4000; 0 picks a free one\n"
    "  lines-per-second    streams scan lines at this rate (a number above 0) while started\n"
    "  --points-per-line   points in each line, from 1 (default 32)\n"
    "  --lines-per-frame   lines of one frame, 1 to 256 (default 64)\n"
    "  --point-type        compact (0x60, the default) or extended (0x6F)\n"
    "  --max-clients       clients served at once, from 1 (default 1, as the device); one more\n"
    "                      is accepted and closed at once\n"
    "  --reboot-seconds    how long a reboot command keeps it away, 0 to 3600 (default 3): it drops\n"
    "                      every connection, refuses new ones, then listens again, idle\n"
    "Prints \"listening on 127.0.0.1:<port>\" once it accepts connections (again after a\n"
    "reboot, which it announces with \"rebooting\") and runs until Ctrl-C; SIGUSR1 makes it\n"
    "print \"streamed <n> lines\".\n";

constexpr double MAX_REBOOT_SECONDS = 3600;

struct Settings {
  unsigned long port = 4000;
  pelno::test::PointCloudStream stream;
  unsigned long maxClients = 1;
  double rebootSeconds = 3;
};

// A finite decimal number, or nullopt.
std::optional<double> Decimal(char const* text) {
  char* end = nullptr;
  double const value = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Fills the settings; on anything it cannot use, returns why.
std::optional<std::string> Parse(int argc, char** argv, Settings& settings) {
  auto& stream = settings.stream;
  std::vector<char const*> positional;
  for (int i = 1; i < argc; ++i) {
    std::string const name = argv[i];
    if (name.rfind("--", 0) != 0) {
      positional.push_back(argv[i]);
      continue;
    }
    if (name != "--points-per-line" && name != "--lines-per-frame" && name != "--point-type" &&
        name != "--max-clients" && name != "--reboot-seconds") {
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
    } else if (name == "--max-clients") {
      auto const clients = Number(value);
      if (!clients || *clients == 0)
        return "--max-clients must be a whole number from 1, not '" + std::string(value) + "'";
      settings.maxClients = *clients;
    } else if (name == "--reboot-seconds") {
      auto const seconds = Decimal(value);
      if (!seconds || *seconds < 0 || *seconds > MAX_REBOOT_SECONDS) {
        return "--reboot-seconds must be a number from 0 to 3600, not '" + std::string(value) + "'";
      }
      settings.rebootSeconds = *seconds;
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
    settings.port = *value;
  }
  if (positional.size() == 2) {
    auto const rate = Decimal(positional[1]);
    if (!rate || !(*rate > 0)) {
      return "lines-per-second must be a number above 0, not '" + std::string(positional[1]) + "'";
    }
    stream.linesPerSecond = *rate;
  }
  stream.frameIntervalUs =
      pelno::test::FakeFrameIntervalUs(stream.linesPerFrame, stream.frameIntervalUs, stream.lineIntervalUs);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  auto& stream = settings.stream;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << "usage: " << argv[0] << SYNOPSIS << USAGE;
      return 0;
    }
  }
  if (auto const error = Parse(argc, argv, settings)) {
    // Short, so that the reason stays in sight at the end of a log.
    std::cerr << argv[0] << ": " << *error << "\n\nusage: " << argv[0] << SYNOPSIS << "(--help explains them)\n";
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
  options.port = static_cast<uint16_t>(settings.port);
  options.maxClients = settings.maxClients;
  options.rebootTime = std::chrono::milliseconds(std::lround(settings.rebootSeconds * 1000));
  std::atomic<uint16_t> port{0};
  options.onListeningChanged = [&port](bool listening) {
    // One write a line, so it never mixes with a line of the main thread.
    std::string const line = listening ? "listening on 127.0.0.1:" + std::to_string(port) + "\n" : "rebooting\n";
    std::cout << line << std::flush;
  };
  pelno::test::FakeSensor sensor(options);
  port = sensor.Port();
  sensor.AnswerLikeASensor();
  if (stream.linesPerSecond > 0) {
    stream.onlyWhileRunning = true;
    stream.keepRate = true;
    sensor.StartStreaming(stream);
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) continue;
    if (received != SIGUSR1) return 0;
    std::cout << "streamed " + std::to_string(sensor.StreamedLines()) + " lines\n" << std::flush;
  }
}
