#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pelno::bench {

// A program run beside the benchmark. Its standard output comes back through a
// pipe (ReadLine) or goes to a file; so does its standard error. The destructor
// asks it to end as on Ctrl-C and kills it when it does not within a few seconds.
class ChildProcess {
 public:
  enum class Output {
    Read,        // standard output through ReadLine; standard error is the benchmark's
    Log,         // both to the log file
    ReadAndLog,  // standard output through ReadLine, standard error to the log file
  };
  // environment: NAME=value entries that replace or add to this program's own.
  ChildProcess(std::vector<std::string> const& arguments, Output output = Output::Read,
               std::string const& logFile = {}, std::vector<std::string> const& environment = {});
  ~ChildProcess();
  ChildProcess(ChildProcess const&) = delete;
  ChildProcess& operator=(ChildProcess const&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line of standard output, or nothing when none comes within the timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  void Signal(int signal) const;
  // Whether it has ended, and how ("exit 2", "signal 11").
  std::optional<std::string> Ended();
  // SIGINT, then SIGKILL after the grace time; returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// What /proc says about a process.
struct ProcessSample {
  double cpuSeconds = 0;  // user and system time of all its threads
  unsigned long long minorFaults = 0;
  long rssKiB = 0;
};
// Throws std::runtime_error when the process is gone.
ProcessSample SampleProcess(pid_t pid);

// The user and system time of each thread of a process, by thread id.
struct TaskCpu {
  pid_t tid = 0;
  std::string name;  // as the thread named itself (/proc/<pid>/task/<tid>/comm)
  double cpuSeconds = 0;
};
std::vector<TaskCpu> SampleThreads(pid_t pid);

// The three load averages of /proc/loadavg, as written there.
std::string LoadAverage();

}  // namespace pelno::bench
