#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/logging.h"
#include "support/expectFailure.h"
#include "support/fakeSensor.h"
#include "support/frameBuilder.h"
#include "support/logCapture.h"
#include "support/recorder.h"
#include "transportProbes.h"
#include "utilities/deferredJoins.h"

using pelno::communication::IMessage;
using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::communication::TCPClient;
using pelno::communication::TCPConnection;
using pelno::test::FakeSensor;
using pelno::test::LogCapture;
using pelno::test::Recorder;
using pelno::test::WaitUntil;

namespace {

constexpr size_t QUEUE_BOUND = 10;
constexpr uint32_t START = 0x4000;

// What reached the client's error callback, with the thread it ran on.
struct Report {
  int code;
  std::string what;
  std::thread::id thread;
};

TCPClient::ErrorHandler RecordInto(Recorder<Report>& reports) {
  return [&reports](pelno::sdk::Exception const& e) {
    reports.Add({e.GetType(), e.what(), std::this_thread::get_id()});
  };
}

// The first report whose text contains `text`, if one has arrived.
bool Find(Recorder<Report> const& reports, std::string const& text, Report& found) {
  for (auto const& report : reports.All()) {
    if (report.what.find(text) != std::string::npos) {
      found = report;
      return true;
    }
  }
  return false;
}

// A frame the connection's parser delivered, with the thread it ran on.
struct Answer {
  std::vector<uint8_t> bytes;
  std::thread::id thread;
};

// A command frame whose counter field holds something the sender must overwrite.
std::shared_ptr<QuorvantaMessage> Command(uint32_t id, size_t payloadSize = 1) {
  auto message = std::make_shared<QuorvantaMessage>(payloadSize, true);
  message->SetID(id);
  message->SetCounter(0xFFFFFFFF);
  return message;
}

// Stops the send thread where it has found the link down and not yet decided to
// stop (or, not holding, only notes that it got there).
class LinkDownGate {
 public:
  explicit LinkDownGate(bool hold) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.hold = hold;
      state.reached = false;
    }
    TCPClient::SetLinkDownProbe(&Probe);
  }
  ~LinkDownGate() {
    Open();
    TCPClient::SetLinkDownProbe(nullptr);
  }
  LinkDownGate(LinkDownGate const&) = delete;
  LinkDownGate& operator=(LinkDownGate const&) = delete;

  bool WaitUntilReached() {
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, std::chrono::seconds(5), [] { return state.reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.hold = false;
    state.changed.notify_all();
  }

 private:
  static void Probe() {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.reached = true;
    state.changed.notify_all();
    state.changed.wait_for(lock, std::chrono::seconds(10), [] { return !state.hold; });
  }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool reached = false;
  };
  static State state;
};

LinkDownGate::State LinkDownGate::state;

class Client : public ::testing::Test {
 protected:
  // A small receive buffer, so that a stalled sensor backs the client's writes up quickly.
  Client()
      : sensor([] {
          FakeSensor::Options options;
          options.receiveBufferBytes = 4096;
          return options;
        }()) {}

  void SetUp() override {
    pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
    capture = std::make_unique<LogCapture>();
    connection = std::make_shared<TCPConnection>("127.0.0.1", sensor.Port());
    ASSERT_TRUE(sensor.WaitForConnections(1));
    client = std::make_unique<TCPClient>(connection, QUEUE_BOUND);
  }

  void RecordAnswers() {
    connection->SetMessageParser(std::make_shared<QuorvantaParser>([this](QuorvantaMessage& message) {
      answers.Add({{message.GetPData(), message.GetPData() + message.GetByteLength()}, std::this_thread::get_id()});
    }));
  }

  void LoseLink() {
    sensor.Close();
    ASSERT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
  }

  // Leaves the send thread inside the write of a frame that the socket
  // buffers of a stalled sensor cannot take, with `behind` more frames queued.
  static void BackUp(FakeSensor& sensor, TCPClient& client, size_t behind) {
    sensor.Stall();
    client.SendAsync(Command(START, 2 * pelno::test::SendBufferLimit()));
    for (size_t i = 0; i < behind; ++i) client.SendAsync(Command(START));
    ASSERT_TRUE(sensor.WaitForReceivedBytes(1));
  }

  FakeSensor sensor;
  std::unique_ptr<LogCapture> capture;
  // Outlive the client and the connection, whose threads fill them until they are gone.
  Recorder<Report> reports;
  Recorder<Answer> answers;
  std::shared_ptr<TCPConnection> connection;
  std::unique_ptr<TCPClient> client;
};

TEST_F(Client, QueueHoldsTenMessagesWhileTheLinkIsDown) {
  LoseLink();
  EXPECT_THROW(client->SendAsync(nullptr), std::invalid_argument);
  for (size_t i = 0; i < QUEUE_BOUND; ++i) client->SendAsync(Command(START));
  try {
    client->SendAsync(Command(START));
    FAIL() << "an eleventh message was queued";
  } catch (std::length_error const& e) {
    EXPECT_STREQ(e.what(), "Outgoing message queue full. Message will not be transmitted");
  }
  EXPECT_EQ(sensor.ReceivedByteCount(), 0u);
}

// A reconnect holds the connection's lock through resolve and connect. The send
// thread, started by the first frame, waits for that lock to learn whether the
// link is up; queueing the next frame must not wait with it.
TEST_F(Client, QueueingDoesNotWaitForAReconnectInProgress) {
  pelno::test::HoldConnects();
  std::thread reconnect([&] { connection->AttemptReconnect(); });
  bool const connecting = pelno::test::WaitForHeldConnect();
  client->SendAsync(Command(START));
  // The send thread is started and now waits for the connection.
  bool const settled = WaitUntil([] { return pelno::test::OtherThreadsAsleep(); });
  auto queued = std::async(std::launch::async, [&] { client->SendAsync(Command(START + 1)); });
  bool const returned = queued.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  bool const stillConnecting = pelno::test::ConnectsHeld();
  pelno::test::ReleaseConnects();
  reconnect.join();
  queued.get();

  ASSERT_TRUE(connecting);
  EXPECT_TRUE(settled);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stillConnecting);
  // The frames go out on the new link, in order.
  ASSERT_TRUE(sensor.WaitForConnections(2));
  client->SendAsync(Command(START + 2));
  ASSERT_TRUE(sensor.WaitForFrames(3));
  std::vector<uint32_t> ids;
  for (auto const& frame : sensor.Frames()) ids.push_back(frame.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{START, START + 1, START + 2}));
}

// A frame queued while the link is down goes out once a reconnect brings the
// link back, however the reconnect falls against the send thread's way out;
// so does a frame queued right after the reconnect while that thread still
// believes the link is down.
TEST_F(Client, NoFrameIsLeftQueuedOnALiveLink) {
  struct Case {
    char const* name;
    bool holdAcrossReconnect;
    bool queueAfterReconnect;
  };
  Case const cases[] = {
      {"send thread gone before the reconnect", false, false},
      {"send thread held across the reconnect", true, false},
      {"send thread held across the reconnect, a frame queued after it", true, true},
  };
  size_t sent = 0;
  size_t connections = 1;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    LoseLink();
    LinkDownGate gate(c.holdAcrossReconnect);
    client->SendAsync(Command(START));
    ++sent;
    ASSERT_TRUE(gate.WaitUntilReached());
    // Not held, the send thread leaves its loop and ends.
    if (!c.holdAcrossReconnect) {
      ASSERT_TRUE(WaitUntil([] { return pelno::test::OtherThreadsAsleep(); }));
    }
    connection->AttemptReconnect();
    ASSERT_TRUE(sensor.WaitForConnections(++connections));
    if (c.queueAfterReconnect) {
      client->SendAsync(Command(START + 1));
      ++sent;
    }
    gate.Open();
    EXPECT_TRUE(sensor.WaitForFrames(sent)) << sensor.Frames().size() << " of " << sent << " frames arrived";
    if (sensor.Frames().size() < sent) return;
  }
}

// From the reported loss until a reconnect, a command that waits for an answer
// is refused with the link's failure and one already waiting hears of the loss
// at once; plain frames still wait for the link to come back.
TEST_F(Client, LinkKnownLostRefusesWatchedSendsUntilAReconnect) {
  Recorder<Report> losses;
  Recorder<Report> afterRelease;
  auto released = client->SendWatchingLink(Command(START), RecordInto(afterRelease));
  released.reset();
  auto const watch = client->SendWatchingLink(Command(START + 1), RecordInto(losses));
  ASSERT_TRUE(sensor.WaitForFrames(2));

  LoseLink();
  auto const lost = losses.All();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].code, 1);
  EXPECT_EQ(lost[0].what, "Exception: Unspecified error. Extra information: TCP connection closed by remote host");
  EXPECT_EQ(afterRelease.Count(), 0u);
  pelno::test::ExpectFailure([&] { client->SendWatchingLink(Command(START + 2), nullptr); },
                             pelno::sdk::UNSPECIFIED_ERROR, "TCP connection closed by remote host");
  client->SendAsync(Command(START + 3));

  connection->AttemptReconnect();
  auto const again = client->SendWatchingLink(Command(START + 4), RecordInto(losses));
  ASSERT_TRUE(sensor.WaitForFrames(4));
  std::vector<uint32_t> ids;
  for (auto const& frame : sensor.Frames()) ids.push_back(frame.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{START, START + 1, START + 3, START + 4}));
  EXPECT_EQ(losses.Count(), 1u);
}

// Holds the thread that writes the log line starting with `prefix` inside its log
// callback until opened: for a report that must come after something else.
class LogLineGate {
 public:
  explicit LogLineGate(std::wstring prefix) : state(std::make_shared<State>()) {
    pelno::sdk::SetLogCallBack(
        [state = state, prefix = std::move(prefix)](pelno::sdk::Severity const&, std::wstring const& line) {
          if (line.rfind(prefix, 0) != 0) return;
          std::unique_lock<std::mutex> lock(state->mutex);
          state->reached = true;
          state->changed.notify_all();
          state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->open; });
        });
  }
  ~LogLineGate() {
    Open();
    pelno::sdk::SetLogCallBack(nullptr);
  }
  LogLineGate(LogLineGate const&) = delete;
  LogLineGate& operator=(LogLineGate const&) = delete;

  bool WaitUntilReached() {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->reached; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open = true;
    state->changed.notify_all();
  }

 private:
  // Shared with the callback, which may still be returning when the gate goes.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;
  };
  std::shared_ptr<State> state;
};

// A write that fails on one link may be reported only after a reconnect has
// brought up the next. The report concerns the old link alone: the command sent
// on it hears of it, but the new link must not count as lost, and the client's
// callback is not told of a loss that the link it has now does not have.
TEST_F(Client, AWriteFailureReportedAfterAReconnectConcernsOnlyTheOldLink) {
  client->SetErrorHandler(RecordInto(reports));
  Recorder<Report> sentOnOld;
  Recorder<Report> sentOnNew;
  LogLineGate report(L"ASIO error message: Error while sending message");
  pelno::test::FailNextSendOn(pelno::test::ClientSocketTo(sensor.Port()), EPIPE);
  auto const oldWatch = client->SendWatchingLink(Command(START), RecordInto(sentOnOld));
  ASSERT_TRUE(report.WaitUntilReached());
  connection->AttemptReconnect();
  ASSERT_TRUE(sensor.WaitForConnections(2));
  auto const newWatch = client->SendWatchingLink(Command(START + 1), RecordInto(sentOnNew));
  report.Open();

  ASSERT_TRUE(sentOnOld.WaitForCount(1));
  EXPECT_EQ(sentOnOld.All()[0].code, pelno::sdk::TCP_ERROR);
  EXPECT_NO_THROW(client->SendWatchingLink(Command(START + 2), nullptr));
  ASSERT_TRUE(sensor.WaitForFrames(2));
  std::vector<uint32_t> ids;
  for (auto const& frame : sensor.Frames()) ids.push_back(frame.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{START + 1, START + 2}));
  EXPECT_EQ(sentOnNew.Count(), 0u);
  EXPECT_EQ(reports.Count(), 0u);
  EXPECT_TRUE(client->IsConnected());
}

// Each message is queued right after the previous one arrived, while the send
// thread is about to leave its loop; none may be left behind.
TEST_F(Client, EveryMessageIsSentWithTheNextCounterAndValidChecksums) {
  constexpr uint32_t count = 200;
  for (uint32_t i = 0; i < count; ++i) {
    client->SendAsync(Command(0x100 + i));
    ASSERT_TRUE(sensor.WaitForFrames(i + 1)) << "message " << i << " was not sent";
  }
  auto const frames = sensor.Frames();
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(frames[i].counter, i);
    EXPECT_EQ(frames[i].id, 0x100 + i);
  }
  // The sensor keeps only frames whose checksums hold; nothing else arrived.
  EXPECT_EQ(sensor.ReceivedByteCount(), count * 33u);
  EXPECT_EQ(capture->Count(pelno::sdk::DEBUG, L"Message transmitted: 256"), 1u);
}

TEST_F(Client, CommandsAreAnsweredByTheSensor) {
  RecordAnswers();
  sensor.AnswerLikeASensor(0x01020304);
  client->SendAsync(Command(START));
  client->SendAsync(Command(0x6000));
  ASSERT_TRUE(answers.WaitForCount(2));
  EXPECT_EQ(answers.All()[0].bytes, pelno::test::BuildFrame(0x5001, 0, {0}));
  EXPECT_EQ(answers.All()[1].bytes, pelno::test::BuildFrame(0x7000, 0, {0, 0x02, 1, 2, 3, 4, 0}));
}

TEST_F(Client, RemoteCloseReachesTheCallbackOnceAsCodeOne) {
  client->SetErrorHandler(RecordInto(reports));
  LoseLink();
  client.reset();
  connection.reset();

  auto const all = reports.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, 1);
  EXPECT_EQ(all[0].what, "Exception: Unspecified error. Extra information: TCP connection closed by remote host");
  EXPECT_NE(all[0].thread, std::this_thread::get_id());
}

TEST_F(Client, WithoutACallbackFailuresAreOnlyLogged) {
  LoseLink();
  ASSERT_TRUE(capture->WaitFor(L"No error handler set: "));
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR,
                           L"No error handler set: TCPConnection disconnected by remote side. (Error code: 2)"),
            1u);
}

TEST_F(Client, WriteFailureReachesTheCallbackAsCode28OnTheSendThread) {
  client->SetErrorHandler(RecordInto(reports));
  RecordAnswers();
  sensor.SendFrame(0x3000, {0});
  ASSERT_TRUE(answers.WaitForCount(1));

  BackUp(sensor, *client, 2);
  sensor.Reset();
  Report report;
  ASSERT_TRUE(WaitUntil([&] { return Find(reports, "Error while sending message 16384", report); }));
  EXPECT_EQ(report.code, 28);
  EXPECT_EQ(report.what,
            "Exception: Unspecified error. Extra information: TCPConnection error: Error while sending message 16384. "
            "Disconnecting.");
  EXPECT_NE(report.thread, std::this_thread::get_id());
  EXPECT_NE(report.thread, answers.All()[0].thread);  // the receive thread
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR,
                           L"TCPConnection error: Error while sending message 16384. Disconnecting. (Error code: "),
            1u);
  // The link is closed right after the report.
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
}

// An exception out of the client's callback must not end the process, on
// either thread: the receive thread reports it once more, the send thread stops.
class ClientWithAThrowingCallback : public Client {
 protected:
  void SetUp() override {
    Client::SetUp();
    client->SetErrorHandler([](pelno::sdk::Exception const&) { throw std::runtime_error("callback failed"); });
  }
};

TEST_F(ClientWithAThrowingCallback, OnTheReceiveThread) {
  sensor.Close();
  EXPECT_TRUE(capture->WaitFor(L"Error handler failed: callback failed"));
  EXPECT_TRUE(capture->Contains(L"ASIO error message: Asio context stopped running. Exception: callback failed"));
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientWithAThrowingCallback, OnTheSendThread) {
  BackUp(sensor, *client, 0);
  sensor.Reset();
  EXPECT_TRUE(capture->WaitFor(L"Sending stopped: callback failed"));
  EXPECT_TRUE(WaitUntil([&] { return !client->IsConnected(); }));
}

// The frames queued behind a write that waits for room still go out, as long as
// the sensor reads (a sensor that stopped does not hold the release up, see
// StalledPeer.DestroyingTheClientGivesUpTheBlockedWriteQuietly).
TEST_F(Client, DestructionWaitsForQueuedFramesWhileTheSensorReads) {
  BackUp(sensor, *client, 2);
  std::thread destroyer([&] { client.reset(); });
  ASSERT_TRUE(capture->WaitFor(L"Destroying TCP client."));
  sensor.Resume();
  destroyer.join();
  ASSERT_TRUE(sensor.WaitForFrames(3));
  EXPECT_FALSE(capture->Contains(L"TCPConnection disconnected under normal circumstances."));
}

TEST_F(Client, DestructionWithTheLinkDownReleasesTheQueueUnsent) {
  LoseLink();
  std::vector<std::weak_ptr<QuorvantaMessage>> queued;
  for (int i = 0; i < 3; ++i) {
    auto message = Command(START);
    queued.push_back(message);
    client->SendAsync(message);
  }
  client.reset();
  for (auto const& message : queued) EXPECT_TRUE(message.expired());
  EXPECT_EQ(sensor.ReceivedByteCount(), 0u);
}

// The client, holding the last reference to the connection, is destroyed from
// its own error callback: on the receive thread (remote close) or on the send
// thread (write failure). Neither thread can join itself; both are joined later.
class ClientDestroyedFromItsCallback : public Client {
 protected:
  void Run(bool writeFailure) {
    size_t const threadsWithoutLink = pelno::test::ThreadCount() - 1;
    // Both threads may report; whichever comes first destroys the client.
    std::atomic<TCPClient*> victim{client.release()};
    victim.load()->SetErrorHandler(
        [&](pelno::sdk::Exception const&) { std::unique_ptr<TCPClient> doomed(victim.exchange(nullptr)); });
    connection.reset();

    if (writeFailure) {
      BackUp(sensor, *victim.load(), 0);
      sensor.Reset();
    } else {
      sensor.Close();
    }
    ASSERT_TRUE(capture->WaitFor(L"Destroying TCPConnection"));
    EXPECT_EQ(victim.load(), nullptr);
    EXPECT_TRUE(capture->Contains(L"Destroying TCP client."));
    pelno::utilities::DeferredJoins::Instance().JoinAll();
    EXPECT_TRUE(WaitUntil([&] { return pelno::test::ThreadCount() == threadsWithoutLink; }));
  }
};

TEST_F(ClientDestroyedFromItsCallback, OnTheReceiveThread) { Run(false); }

TEST_F(ClientDestroyedFromItsCallback, OnTheSendThread) { Run(true); }

}  // namespace
