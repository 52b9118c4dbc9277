#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "support/recorder.h"

extern char** environ;

namespace {

using pelno::communication::QuorvantaMessage;

// The fake sensor program, killed when the test leaves early.
class Program {
 public:
  Program() {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::string program = PELNO_FAKE_SENSOR_PROGRAM;
    std::string port = "0";
    char* argv[] = {program.data(), port.data(), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    output = pipeEnds[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }

  // The first line the program writes, waiting at most five seconds for it.
  std::string FirstLine() {
    std::string line;
    char c = 0;
    pollfd readable{output, POLLIN, 0};
    while (poll(&readable, 1, 5000) == 1 && read(output, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // Asks the program to end as on Ctrl-C and returns its exit status.
  int Stop() {
    kill(pid, SIGTERM);
    int status = -1;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  pid_t pid = -1;
  int output = -1;
};

TEST(FakeSensorProgram, AnswersCommandsOnTheAnnouncedPort) {
  Program program;
  ASSERT_GT(program.pid, 0);
  std::string const line = program.FirstLine();
  std::string const prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  unsigned const port = std::stoul(line.substr(prefix.size()));

  pelno::test::Recorder<uint32_t> answers;
  {
    auto connection = std::make_shared<pelno::communication::TCPConnection>("127.0.0.1", port);
    connection->SetMessageParser(std::make_shared<pelno::communication::QuorvantaParser>(
        [&](QuorvantaMessage& message) { answers.Add(message.GetMessageID()); }));
    pelno::communication::TCPClient client(connection, 10);
    auto stop = std::make_shared<QuorvantaMessage>(1, true);
    stop->SetID(0x4001);
    client.SendAsync(stop);
    EXPECT_TRUE(answers.WaitForCount(1));
  }
  EXPECT_EQ(answers.All(), std::vector<uint32_t>{0x5002});
  int const status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
