// Runs a fake sensor that answers commands, for tests that drive a node process.
// Usage: pelno_fake_sensor [port [lines-per-second]]
//   port: default 4000; 0 picks a free port.
//   lines-per-second: streams scan lines at that rate while the sensor runs
//   (between a start and a stop command); none by default.
// Prints "listening on 127.0.0.1:<port>" once it accepts connections and runs
// until SIGINT or SIGTERM.
#include <pthread.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/fakeSensor.h"

int main(int argc, char** argv) {
  unsigned long port = 4000;
  double linesPerSecond = 0;
  if (argc > 3 || (argc >= 2 && (port = std::strtoul(argv[1], nullptr, 10)) > 65535) ||
      (argc == 3 && !((linesPerSecond = std::strtod(argv[2], nullptr)) > 0))) {
    std::cerr << "usage: " << argv[0] << " [port [lines-per-second]]\n";
    return 2;
  }
  // Blocked before the io thread starts, so only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  pelno::test::FakeSensor::Options options;
  options.port = static_cast<uint16_t>(port);
  pelno::test::FakeSensor sensor(options);
  sensor.AnswerLikeASensor();
  if (linesPerSecond > 0) {
    pelno::test::PointCloudStream stream;
    stream.linesPerSecond = linesPerSecond;
    stream.onlyWhileRunning = true;
    sensor.StartStreaming(stream);
  }
  std::cout << "listening on 127.0.0.1:" << sensor.Port() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
