#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "support/pointCloudStream.h"
#include "support/recorder.h"

extern char** environ;

namespace {

using pelno::communication::QuorvantaMessage;
using Bytes = std::vector<uint8_t>;

// The fake sensor program, killed when the test leaves early.
class Program {
 public:
  explicit Program(std::vector<std::string> arguments = {"0"}) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::string program = PELNO_FAKE_SENSOR_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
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

  // The port of the first line, "listening on 127.0.0.1:<port>"; 0 when it is not that.
  unsigned Port() {
    std::string const line = FirstLine();
    std::string const prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return 0;
    return std::stoul(line.substr(prefix.size()));
  }

  void Signal(int signal) const { kill(pid, signal); }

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

TEST(FakeSensorProgram, StreamsLinesOfTheChosenShapeAndSaysHowManyOnSigusr1) {
  Program program({"0", "1000", "--points-per-line", "5", "--lines-per-frame", "3", "--point-type", "extended"});
  ASSERT_GT(program.pid, 0);
  unsigned const port = program.Port();
  ASSERT_NE(port, 0u);

  pelno::test::Recorder<Bytes> lines;
  {
    auto connection = std::make_shared<pelno::communication::TCPConnection>("127.0.0.1", port);
    connection->SetMessageParser(
        std::make_shared<pelno::communication::QuorvantaParser>([&](QuorvantaMessage& message) {
          if (message.GetMessageID() != pelno::test::PointCloudStream::POINT_CLOUD) return;
          uint8_t const* payload = message.GetPPayLoad();
          lines.Add(Bytes(payload, payload + message.GetPayLoadSize()));
        }));
    pelno::communication::TCPClient client(connection, 10);
    auto start = std::make_shared<QuorvantaMessage>(1, true);
    start->SetID(0x4000);
    client.SendAsync(start);
    ASSERT_TRUE(lines.WaitForCount(7));
  }
  // Frames of three lines of five extended points, numbered and stamped as the stream's.
  pelno::test::PointCloudStream expected;
  expected.pointType = pelno::test::PointCloudPayload::EXTENDED;
  expected.pointsPerLine = 5;
  expected.linesPerFrame = 3;
  auto const received = lines.All();
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i], expected.Line(i).Build());
  }

  program.Signal(SIGUSR1);
  std::string const report = program.FirstLine();
  unsigned long long streamed = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "streamed %llu lines", &streamed), 1) << report;
  EXPECT_GE(streamed, 7u);
  int const status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(FakeSensorProgram, RefusesArgumentsItCannotUse) {
  std::vector<std::vector<std::string>> const refused = {
      {"70000"},
      {"0", "0"},
      {"0", "10", "20"},
      {"0", "--points-per-line", "0"},
      {"0", "--lines-per-frame", "257"},
      {"0", "--lines-per-frame", "0"},
      {"0", "--point-type", "0x61"},
      {"0", "--points-per-line"},
      {"0", "--rate", "10"},
  };
  for (auto const& arguments : refused) {
    std::string shown;
    for (auto const& argument : arguments) shown += argument + " ";
    SCOPED_TRACE(shown);
    Program program(arguments);
    ASSERT_GT(program.pid, 0);
    // A refused program ends without a word on its standard output.
    EXPECT_EQ(program.FirstLine(), "");
    int const status = program.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  }
}

}  // namespace
