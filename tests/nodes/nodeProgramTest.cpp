#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A node program with its standard error (the ROS console) piped to the test;
// killed when the test leaves early.
class NodeProgram {
 public:
  explicit NodeProgram(std::string path) : path(std::move(path)) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    char* argv[] = {this->path.data(), nullptr};
    if (posix_spawn(&pid, this->path.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    errors = pipeEnds[0];
  }
  ~NodeProgram() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (errors >= 0) close(errors);
  }
  NodeProgram(NodeProgram const&) = delete;
  NodeProgram& operator=(NodeProgram const&) = delete;

  // Reads until the output holds the text, or until the program closes it or the deadline passes.
  bool ReadUntil(std::string const& text, Clock::time_point deadline) {
    while (output.find(text) == std::string::npos) {
      if (ReadMore(deadline) != Read::Some) return false;
    }
    return true;
  }

  // Ctrl-C; then everything it writes until it closes its output, and its exit status
  // (killed first when it is still there after the deadline).
  int Interrupt() {
    kill(pid, SIGINT);
    auto const deadline = Clock::now() + std::chrono::seconds(10);
    Read read = Read::Some;
    while (read == Read::Some) read = ReadMore(deadline);
    int status = -1;
    if (read != Read::End || waitpid(pid, &status, 0) != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
    }
    pid = -1;
    return status;
  }

  std::string path;
  pid_t pid = -1;
  int errors = -1;
  std::string output;

 private:
  enum class Read { Some, End, TimedOut };

  Read ReadMore(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd readable{errors, POLLIN, 0};
    if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) != 1) return Read::TimedOut;
    char buffer[4096];
    ssize_t const n = read(errors, buffer, sizeof buffer);
    if (n <= 0) return Read::End;
    output.append(buffer, static_cast<size_t>(n));
    return Read::Some;
  }
};

struct Program {
  char const* path;
  char const* name;
};

std::vector<Program> Programs() {
  return {
      {PELNO_LIDAR_NODE_PROGRAM, "Pelno Lidar Node"},
      {PELNO_CAMERA_NODE_PROGRAM, "Pelno Camera Node"},
  };
}

// Unconfigured, as the program leaves it: the stand-in offers no way to drive the
// lifecycle from another process.
TEST(NodePrograms, WaitUnconfiguredAndEndCleanlyOnCtrlC) {
  for (auto const& program : Programs()) {
    SCOPED_TRACE(program.path);
    NodeProgram node(program.path);
    ASSERT_GT(node.pid, 0);
    ASSERT_TRUE(node.ReadUntil(std::string(program.name) + " initialized", Clock::now() + std::chrono::seconds(10)))
        << node.output;

    int const status = node.Interrupt();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.output;
    auto const shutdown = node.output.find(std::string(program.name) + " shutting down");
    auto const destroyed = node.output.find(std::string(program.name) + " destroyed");
    EXPECT_NE(shutdown, std::string::npos) << node.output;
    EXPECT_NE(destroyed, std::string::npos) << node.output;
    EXPECT_LT(shutdown, destroyed);
    EXPECT_EQ(node.output.find("Configuring..."), std::string::npos);
  }
}

}  // namespace
