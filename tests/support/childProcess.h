#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelno::test {

// A program run as a child process, its standard output and error read into one text
// on a thread of the test. Killed when the test leaves early, and also when the test
// process dies first.
class ChildProcess {
 public:
  // The test's environment (ROS domain, loopback settings), with these "NAME=value" variables replaced.
  explicit ChildProcess(std::vector<std::string> arguments, std::vector<std::string> const& environment = {});
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  std::string Output() const;
  // What follows the prefix up to the end of its line, once the whole line is written.
  std::optional<std::string> WaitForLine(std::string const& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `needle` has been written `times` times.
  bool WaitForOccurrences(std::string const& needle, size_t times,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Ctrl-C, then the exit status once the program has ended (-1: killed after the timeout).
  int Interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Killed without warning, as a crash or a pulled cable would end it.
  void Kill();
  // Stopped (SIGSTOP) and continued (SIGCONT): a program that hangs with its sockets open.
  void Pause();
  void Continue();
  // The exit status once the program has ended by itself (-1: killed after the timeout).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Read();

  pid_t pid = -1;
  int output = -1;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string text;
  bool closed = false;
  std::thread reader;
};

}  // namespace pelno::test
