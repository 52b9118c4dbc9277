/*
 * Runs a benchmark helper program as a child process and samples processes from /proc. The
 * constructor uses posix_spawn to start the program, with its standard output sent to a pipe, a
 * log file or both. ReadLine then takes lines from that pipe within a timeout, Signal and Ended
 * send signals and check without blocking whether the child has ended, and Stop asks it to end
 * with SIGINT before it forces it. The destructor calls Stop and then closes the pipe. The free
 * functions read the CPU time, minor faults and resident memory of a process, the CPU time of each
 * of its threads, and the system load average.
 */
#include "node/childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/childEnvironment.h"

extern char** environ;

namespace pelno::bench {

ChildProcess::ChildProcess(std::vector<std::string> const& arguments, Output output, std::string const& logFile,
                           std::vector<std::string> const& environment) {
  if (arguments.empty()) throw std::invalid_argument("no program to run");
  // Read keeps standard error inherited, ReadAndLog sends only standard error to the log, and Log
  // sends both streams there, so only Read can do without a file.
  if (output != Output::Read && logFile.empty()) throw std::invalid_argument("no log file for " + arguments[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeEnds[2] = {-1, -1};
  if (output != Output::Log) {
    // O_CLOEXEC keeps both pipe ends out of the program after exec; the dup2 below still leaves
    // the write end open as the child's standard output.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  }
  if (output == Output::Log) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output is opened on the log first and then copied onto standard error, so both
    // streams share one file and one offset.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (output == Output::ReadAndLog) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char*> argv;
  for (auto const& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // This program's environment, with the given entries in place of those of the same name.
  std::vector<std::string> entries = test::ChildEnvironment(environ, environment);
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // argv[0] is used as a path as it stands, because posix_spawn does not search PATH.
  int const failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed here, or read would never see end of file after the
  // child exits.
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  output_ = pipeEnds[0];
  if (failed != 0) {
    if (output_ >= 0) close(output_);
    throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(failed));
  }
}

ChildProcess::~ChildProcess() {
  Stop();
  if (output_ >= 0) close(output_);
}

// Lines already buffered are returned first. An incomplete tail stays in pending_ for the next
// call. The result is nullopt on timeout, when there is no pipe, at end of file and on read
// errors.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto const end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd readable{output_, POLLIN, 0};
    if (output_ < 0 || left <= 0) return std::nullopt;
    int const ready = poll(&readable, 1, static_cast<int>(left));
    // A signal that interrupts poll does not end the wait; the loop works out the time left again.
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return std::nullopt;
    char buffer[256];
    ssize_t const count = read(output_, buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0) kill(pid_, signal);
}

// Gives nullopt while the child runs, otherwise "exit N" or "signal N" once, and "stopped" after
// that because pid_ is cleared.
std::optional<std::string> ChildProcess::Ended() {
  if (pid_ <= 0) return std::string("stopped");
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Gives the raw wait status, or -1 when there is no child to stop. The child is checked every 20
// ms until grace runs out, and then it is killed and reaped with a blocking wait.
int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGINT);
  int status = -1;
  auto const deadline = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return status;
}

namespace {

struct StatFields {
  unsigned long long minorFaults = 0;
  double cpuSeconds = 0;
};

// Reads a /proc/.../stat file; false when it is gone.
bool ReadStat(std::string const& path, StatFields& parsed) {
  std::ifstream statFile(path);
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The program name in parentheses may hold spaces: fields are counted after it.
  auto const nameEnd = stat.rfind(')');
  // An empty read, which happens when the file is gone, has no ')' and ends here.
  if (nameEnd == std::string::npos) return false;
  // Skipping ") " makes the first token field 3, the process state.
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Fields 3 to 15 after the name: minflt is field 10, utime and stime are 14 and 15.
  for (int i = 3; i <= 9; ++i) fields >> field;
  fields >> parsed.minorFaults;
  for (int i = 11; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  // Clock ticks are turned into seconds: for example, 250 ticks at 100 ticks per second give 2.5
  // seconds.
  parsed.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  return true;
}

}  // namespace

ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  std::string const folder = "/proc/" + std::to_string(pid);
  StatFields stat;
  if (!ReadStat(folder + "/stat", stat)) throw std::runtime_error("process " + std::to_string(pid) + " is gone");
  sample.cpuSeconds = stat.cpuSeconds;
  sample.minorFaults = stat.minorFaults;

  std::ifstream status(folder + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For a line such as "VmRSS:     12345 kB", stol skips the spaces and stops at " kB". If no
    // such line exists, rssKiB keeps its default.
    if (line.rfind("VmRSS:", 0) == 0) sample.rssKiB = std::stol(line.substr(6));
  }
  return sample;
}

std::vector<TaskCpu> SampleThreads(pid_t pid) {
  std::vector<TaskCpu> threads;
  std::error_code error;
  // With the error_code overload, a process that has already ended gives an empty list instead of
  // an exception.
  for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    StatFields stat;
    // A thread may end between the listing and the read.
    if (!ReadStat(task.path() / "stat", stat)) continue;
    std::ifstream commFile(task.path() / "comm");
    std::string name;
    std::getline(commFile, name);
    // The directory name under task is the thread's id.
    threads.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), name, stat.cpuSeconds});
  }
  return threads;
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  // These are the 1, 5 and 15 minute load averages, as text and separated by spaces.
  return one + " " + five + " " + fifteen;
}

}  // namespace pelno::bench
