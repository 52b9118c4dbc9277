#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "pelno/sdk/exception.h"
#include "support/fakeSensor.h"
#include "support/fakeSensorStamps.h"
#include "support/logCapture.h"
#include "support/pointCloudStream.h"
#include "support/recorder.h"

extern char** environ;

namespace {

using pelno::communication::QuorvantaMessage;
using pelno::test::FakeSensor;
using pelno::test::PointCloudStream;
using pelno::test::Recorder;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t REBOOT = 0x2009;
constexpr uint32_t START = 0x4000;
constexpr uint32_t STOP = 0x4001;
constexpr uint32_t RUNNING = 0x5001;
constexpr uint32_t IDLE = 0x5002;
constexpr uint32_t STATUS_REQUEST = 0x6000;
constexpr uint32_t STATUS = 0x7000;
constexpr uint8_t IDLE_BIT = 0x01;
constexpr uint8_t RUNNING_BIT = 0x02;
// What the SDK's client reports when the sensor closes the link, as a node hears it.
constexpr char const* CLOSED_BY_REMOTE = "TCP connection closed by remote host";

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

  // Its state letter in /proc (T while stopped); '?' when it cannot be read.
  char State() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string const text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the state follows its closing one.
    auto const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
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
      {"0", "--max-clients", "0"},
      {"0", "--max-clients", "two"},
      {"0", "--reboot-seconds", "-1"},
      {"0", "--reboot-seconds", "3601"},
      {"0", "--reboot-seconds", "nan"},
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

// A client of the fake sensor through the SDK's connection, as the node's client is.
class Session {
 public:
  struct Received {
    uint32_t id;
    Bytes payload;
  };

  explicit Session(unsigned port)
      : connection(std::make_shared<pelno::communication::TCPConnection>("127.0.0.1", port)) {
    connection->SetMessageParser(
        std::make_shared<pelno::communication::QuorvantaParser>([this](QuorvantaMessage& message) {
          uint8_t const* payload = message.GetPPayLoad();
          received.Add({message.GetMessageID(), Bytes(payload, payload + message.GetPayLoadSize())});
        }));
    client = std::make_unique<pelno::communication::TCPClient>(connection, 10);
    client->SetErrorHandler([this](pelno::sdk::Exception const& e) { ends.Add(e.what()); });
  }

  void Send(uint32_t id) {
    auto command = std::make_shared<QuorvantaMessage>(1, true);
    command->SetID(id);
    client->SendAsync(command);
  }

  // The first message with this ID received after the first `after` ones.
  std::optional<Received> WaitFor(uint32_t id, size_t after = 0) const {
    std::optional<Received> found;
    pelno::test::WaitUntil([&] {
      auto const all = received.All();
      for (size_t i = after; i < all.size() && !found; ++i) {
        if (all[i].id == id) found = all[i];
      }
      return found.has_value();
    });
    return found;
  }

  // Asks for the status and returns its flags byte; 0 without an answer.
  uint8_t StatusFlags() {
    size_t const before = received.Count();
    Send(STATUS_REQUEST);
    auto const status = WaitFor(STATUS, before);
    return status && status->payload.size() >= 7 ? status->payload[1] : 0;
  }

  // What ended the link, waiting for it; empty while it lasts.
  std::string End() const {
    ends.WaitForCount(1);
    auto const all = ends.All();
    return all.empty() ? "" : all[0];
  }

  // Declared first: the connection's threads fill them until it is gone.
  Recorder<Received> received;
  Recorder<std::string> ends;
  std::shared_ptr<pelno::communication::TCPConnection> connection;
  std::unique_ptr<pelno::communication::TCPClient> client;
};

// A plain connect to 127.0.0.1:port: the socket, or -errno.
int Connect(unsigned port) {
  int const fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) return fd;
  int const error = errno;
  close(fd);
  return -error;
}

// Whether the sensor ends a new connection by itself at once: a read sees its end
// (a close, not a reset) within five seconds.
bool EndedBySensor(unsigned port) {
  int const fd = Connect(port);
  if (fd < 0) return false;
  pollfd readable{fd, POLLIN, 0};
  char byte = 0;
  bool const ended = poll(&readable, 1, 5000) == 1 && read(fd, &byte, 1) == 0;
  close(fd);
  return ended;
}

// How a test asks for the fake sensor; unset keeps the default.
struct Settings {
  std::optional<size_t> maxClients;
  std::optional<double> rebootSeconds;
};

constexpr double LINES_PER_SECOND = 1000;

// The fake sensor streaming at LINES_PER_SECOND while started, as a test runs it:
// in the test's process or as the program.
class RunningSensor {
 public:
  virtual ~RunningSensor() = default;
  virtual unsigned Port() = 0;
  // Waits until it says that a reboot began (false) or that it listens again (true).
  virtual bool Says(bool listening) = 0;
  // Clients turned away, where that can be asked.
  virtual std::optional<size_t> TurnedAway() const { return std::nullopt; }
};

class InProcess final : public RunningSensor {
 public:
  explicit InProcess(Settings const& settings)
      : sensor([&] {
          FakeSensor::Options options;
          if (settings.maxClients) options.maxClients = *settings.maxClients;
          if (settings.rebootSeconds) {
            options.rebootTime = std::chrono::milliseconds(static_cast<int64_t>(*settings.rebootSeconds * 1000));
          }
          options.onListeningChanged = [this](bool listening) { said.Add(listening); };
          return options;
        }()) {
    sensor.AnswerLikeASensor();
    PointCloudStream stream;
    stream.linesPerSecond = LINES_PER_SECOND;
    stream.onlyWhileRunning = true;
    stream.keepRate = true;
    stream.frameIntervalUs = pelno::test::FakeFrameIntervalUs(stream.linesPerFrame);
    sensor.StartStreaming(stream);
  }
  unsigned Port() override { return sensor.Port(); }
  bool Says(bool listening) override {
    size_t const before = heard;
    ++heard;
    return said.WaitForCount(before + 1) && said.All()[before] == listening;
  }
  std::optional<size_t> TurnedAway() const override { return sensor.TurnedAway(); }

 private:
  Recorder<bool> said;
  size_t heard = 0;
  FakeSensor sensor;
};

class AsProgram final : public RunningSensor {
 public:
  explicit AsProgram(Settings const& settings) : program(Arguments(settings)), port(program.Port()) {}
  unsigned Port() override { return port; }
  bool Says(bool listening) override {
    return program.FirstLine() == (listening ? "listening on 127.0.0.1:" + std::to_string(port) : "rebooting");
  }

 private:
  static std::vector<std::string> Arguments(Settings const& settings) {
    std::vector<std::string> arguments{"0", std::to_string(LINES_PER_SECOND)};
    if (settings.maxClients) arguments.insert(arguments.end(), {"--max-clients", std::to_string(*settings.maxClients)});
    if (settings.rebootSeconds) {
      arguments.insert(arguments.end(), {"--reboot-seconds", std::to_string(*settings.rebootSeconds)});
    }
    return arguments;
  }
  Program program;
  unsigned port;
};

enum class Form { InProcess, Program };

char const* Name(Form form) { return form == Form::InProcess ? "InProcess" : "Program"; }
void PrintTo(Form form, std::ostream* out) { *out << Name(form); }

class FakeSensorForms : public ::testing::TestWithParam<Form> {
 protected:
  std::unique_ptr<RunningSensor> Run(Settings const& settings = {}) const {
    if (GetParam() == Form::InProcess) return std::make_unique<InProcess>(settings);
    return std::make_unique<AsProgram>(settings);
  }
};

// One client at a time as the device, or as many as asked: one more is closed at
// once by the sensor, and those it serves stay served; a client that goes frees its place.
TEST_P(FakeSensorForms, ServesItsClientsAndTurnsAwayOneMoreAtOnce) {
  for (std::optional<size_t> const maxClients : {std::optional<size_t>(), std::optional<size_t>(2)}) {
    size_t const served = maxClients.value_or(1);
    SCOPED_TRACE(std::to_string(served) + " at once");
    auto const sensor = Run({maxClients, std::nullopt});
    ASSERT_NE(sensor->Port(), 0u);
    std::vector<std::unique_ptr<Session>> clients;
    for (size_t i = 0; i < served; ++i) {
      clients.push_back(std::make_unique<Session>(sensor->Port()));
      EXPECT_EQ(clients.back()->StatusFlags(), IDLE_BIT) << "client " << i;
    }

    EXPECT_TRUE(EndedBySensor(sensor->Port()));
    for (size_t i = 0; i < served; ++i) {
      size_t const before = clients[i]->received.Count();
      clients[i]->Send(STOP);
      EXPECT_TRUE(clients[i]->WaitFor(IDLE, before)) << "client " << i;
      EXPECT_EQ(clients[i]->ends.Count(), 0u) << "client " << i;
    }

    clients.front().reset();
    Session next(sensor->Port());
    EXPECT_EQ(next.StatusFlags(), IDLE_BIT);
    EXPECT_EQ(next.ends.Count(), 0u);
    if (auto const turnedAway = sensor->TurnedAway()) {
      EXPECT_EQ(*turnedAway, 1u);
    }
  }
}

// A reboot drops the link, refuses connections for its time and comes back
// idle, as at start: the status says idle, nothing streams until a start, and
// the stream starts again from its first line.
TEST_P(FakeSensorForms, RebootDropsTheLinkRefusesForItsTimeAndComesBackIdle) {
  double const rebootSeconds = 0.5;
  auto const sensor = Run({std::nullopt, rebootSeconds});
  ASSERT_NE(sensor->Port(), 0u);
  PointCloudStream const stream;
  {
    Session before(sensor->Port());
    before.Send(START);
    ASSERT_TRUE(before.WaitFor(RUNNING));
    ASSERT_TRUE(before.WaitFor(PointCloudStream::POINT_CLOUD));
    EXPECT_EQ(before.StatusFlags(), RUNNING_BIT);

    before.Send(REBOOT);
    EXPECT_THAT(before.End(), HasSubstr(CLOSED_BY_REMOTE));
  }
  auto const dropped = Clock::now();
  EXPECT_TRUE(sensor->Says(false));
  int const refused = Connect(sensor->Port());
  if (refused >= 0) close(refused);
  EXPECT_EQ(refused, -ECONNREFUSED);
  ASSERT_TRUE(sensor->Says(true));
  EXPECT_GE(Clock::now() - dropped, std::chrono::duration<double>(rebootSeconds / 2));

  Session after(sensor->Port());
  EXPECT_EQ(after.StatusFlags(), IDLE_BIT);
  after.Send(START);
  ASSERT_TRUE(after.WaitFor(RUNNING));
  auto const first = after.WaitFor(PointCloudStream::POINT_CLOUD);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, stream.Line(0).Build());
  // Nothing streamed before the start.
  EXPECT_EQ(after.received.All()[0].id, STATUS);
  EXPECT_EQ(after.ends.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(, FakeSensorForms, ::testing::Values(Form::InProcess, Form::Program),
                         [](auto const& info) { return std::string(Name(info.param)); });

// Node tests stop the program to play a sensor gone silent: continued, it goes on.
TEST(FakeSensorProgram, StoppedAndContinuedItGoesOnServing) {
  Program program({"0", std::to_string(LINES_PER_SECOND)});
  ASSERT_GT(program.pid, 0);
  unsigned const port = program.Port();
  ASSERT_NE(port, 0u);
  Session client(port);
  client.Send(START);
  ASSERT_TRUE(client.WaitFor(RUNNING));

  program.Signal(SIGSTOP);
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return program.State() == 'T'; }));
  program.Signal(SIGCONT);
  EXPECT_TRUE(pelno::test::WaitUntil([&] { return program.State() != 'T'; }));
  size_t const before = client.received.Count();
  EXPECT_EQ(client.StatusFlags(), RUNNING_BIT);
  EXPECT_TRUE(client.WaitFor(PointCloudStream::POINT_CLOUD, before));
  EXPECT_EQ(client.ends.Count(), 0u);
  int const status = program.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
