/*
 * Starts a program with fork and execve, with its standard output and error merged into one pipe.
 * A reader thread appends whatever arrives to a shared text under the mutex, and notifies changed
 * on each append and once the pipe closes. WaitForLine and WaitForOccurrences wait on that
 * condition. Wait and Interrupt reap the child, then wait for the pipe to close so its last output
 * is in the text. The destructor kills a child still running, stops the reader and closes the
 * pipe.
 */
#include "support/childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "support/childEnvironment.h"
#include "support/logCapture.h"

extern char** environ;

namespace pelno::test {

ChildProcess::ChildProcess(std::vector<std::string> arguments, std::vector<std::string> const& environment) {
  // argv and envp point into these strings, so the vectors must outlive the execve below.
  std::vector<std::string> variables = ChildEnvironment(environ, environment);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int ends[2];
  // O_CLOEXEC keeps the pipe out of other programs this process starts. dup2 in the child makes
  // descriptors 1 and 2 without that flag, so they survive execve.
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  pid_t const parent = getpid();
  pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come. Comparing
    // against the pid taken before fork catches that case and exits.
    if (getppid() != parent) _exit(127);
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    // Nothing else of the test (its DDS sockets) goes along.
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    // The child inherits the forking thread's signal mask. Clearing it lets Interrupt's SIGINT
    // reach the program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Exit status 127 is what Wait reports when execve fails, for example for a missing program.
    _exit(127);
  }
  // The parent drops its write end, so the pipe reports end of file once the child side has closed
  // it.
  close(ends[1]);
  output = ends[0];
  // On fork failure both pipe ends are closed and no reader thread is started.
  if (pid < 0) {
    close(output);
    throw std::runtime_error("fork failed");
  }
  reader = std::thread([this] { Read(); });
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // stop ends the reader within one 100 ms poll, even if the pipe is still open.
  stop = true;
  reader.join();
  close(output);
}

std::string ChildProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex);
  return text;
}

std::optional<std::string> ChildProcess::WaitForLine(std::string const& prefix,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  std::optional<std::string> found;
  // Runs after each change. Only the first occurrence of prefix is looked at, and without a
  // newline after it the wait goes on. A closed pipe ends the wait with no value.
  changed.wait_for(lock, timeout, [&] {
    auto const start = text.find(prefix);
    auto const end = start == std::string::npos ? start : text.find('\n', start);
    if (end != std::string::npos) found = text.substr(start + prefix.size(), end - start - prefix.size());
    return found.has_value() || closed;
  });
  return found;
}

bool ChildProcess::WaitForOccurrences(std::string const& needle, size_t times,
                                      std::chrono::milliseconds timeout) const {
  auto const occurrences = [&] {
    size_t found = 0;
    // Counts without overlap: "aa" is found once in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
    return found;
  };
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait_for(lock, timeout, [&] { return occurrences() >= times || closed; });
  // Counted again after the wait, so a timeout or a closed pipe gives false unless enough
  // occurrences were written.
  return occurrences() >= times;
}

void ChildProcess::Kill() {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

void ChildProcess::Pause() {
  if (pid > 0) kill(pid, SIGSTOP);
}

void ChildProcess::Continue() {
  if (pid > 0) kill(pid, SIGCONT);
}

int ChildProcess::Interrupt(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;  // kill(-1) would reach every process of the user
  kill(pid, SIGINT);
  return Wait(timeout);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  int status = -1;
  // waitpid with WNOHANG is polled until it returns this pid; status is filled only by that call.
  bool const ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    status = -1;
  }
  // Reset so that a later Kill, Wait or the destructor does not signal a pid already reaped.
  pid = -1;
  // What it wrote last is read once the pipe has closed.
  std::unique_lock<std::mutex> lock(mutex);
  // Bounded to five seconds in case something else still holds the write end.
  changed.wait_for(lock, std::chrono::seconds(5), [&] { return closed; });
  return status;
}

void ChildProcess::Read() {
  char buffer[4096];
  while (!stop) {
    pollfd readable{output, POLLIN, 0};
    // A 100 ms poll lets the stop flag be checked regularly. EINTR retries; any other poll error
    // leaves the loop.
    int const ready = poll(&readable, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t const n = read(output, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex);
    // End of file (0) or a read error other than EINTR marks the output closed and wakes every
    // waiter.
    if (n <= 0) {
      closed = true;
      changed.notify_all();
      return;
    }
    text.append(buffer, static_cast<size_t>(n));
    changed.notify_all();
  }
}

}  // namespace pelno::test
