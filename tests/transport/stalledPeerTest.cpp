#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/tcpClient.h"
#include "communication/tcpConnection.h"
#include "pelno/sdk/exception.h"
#include "pelno/sdk/logging.h"
#include "support/fakeSensor.h"
#include "support/logCapture.h"
#include "support/recorder.h"
#include "transportProbes.h"

using pelno::communication::IMessage;
using pelno::communication::QuorvantaMessage;
using pelno::communication::TCPClient;
using pelno::communication::TCPConnection;
using pelno::test::FakeSensor;
using pelno::test::LogCapture;
using pelno::test::Recorder;
using pelno::test::WaitUntil;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t START = 0x4000;
// Logged for the given-up write, and for the cancelled read if its completion still runs.
std::wstring const ABORTED = L"TCPConnection disconnected under normal circumstances.";

// A valid frame with a payload that shows any lost, doubled or reordered byte.
std::shared_ptr<QuorvantaMessage> Frame(uint32_t id, size_t payloadSize) {
  auto message = std::make_shared<QuorvantaMessage>(payloadSize, true);
  uint8_t* const payload = message->GetPPayLoad();
  for (size_t i = 0; i < payloadSize; ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 251);
  message->SetID(id);
  message->ForceValidity();
  return message;
}

// More than the socket buffers of a stalled sensor can take, so its write blocks.
std::shared_ptr<QuorvantaMessage> BlockingFrame(uint32_t id) { return Frame(id, 2 * pelno::test::SendBufferLimit()); }

std::vector<uint8_t> BytesOf(IMessage const& message) {
  return {message.GetPData(), message.GetPData() + message.GetByteLength()};
}

// True when the lines appear in this order among the captured DEBUG lines.
bool DebugLinesInOrder(LogCapture const& capture, std::vector<std::wstring> const& expected) {
  auto next = expected.begin();
  for (auto const& line : capture.Lines()) {
    if (next != expected.end() && line.severity == pelno::sdk::DEBUG && line.message == *next) ++next;
  }
  return next == expected.end();
}

// Sends on a thread of its own, as the send thread would, holding its own reference.
class BackgroundSend {
 public:
  BackgroundSend(std::shared_ptr<TCPConnection> link, std::shared_ptr<IMessage> message)
      : connection(std::move(link)), thread([this, message]() mutable {
          connection->SendSync(message);
          returned = true;
        }) {}
  ~BackgroundSend() {
    // A test that stopped early must not hang here on a write that is still blocked.
    if (!returned) connection->LimitSendStalls(std::chrono::milliseconds(1));
    thread.join();
    connection->LimitSendStalls(std::chrono::milliseconds(0));
  }
  BackgroundSend(BackgroundSend const&) = delete;
  BackgroundSend& operator=(BackgroundSend const&) = delete;

  bool Returned() const { return returned; }

 private:
  std::shared_ptr<TCPConnection> connection;
  std::atomic<bool> returned{false};
  std::thread thread;
};

class StalledPeer : public ::testing::Test {
 protected:
  // A small receive buffer, so that a sensor that stops reading backs writes up quickly.
  // Two clients at once: the close of a link that a reconnect gives up waits behind
  // the bytes the stalled sensor has not read, so the new link comes while it is open.
  StalledPeer()
      : sensor([] {
          FakeSensor::Options options;
          options.receiveBufferBytes = 4096;
          options.maxClients = 2;
          return options;
        }()) {}

  void SetUp() override {
    pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
    capture = std::make_unique<LogCapture>();
    threadsWithoutLink = pelno::test::ThreadCount();
    connection = std::make_shared<TCPConnection>("127.0.0.1", sensor.Port());
    ASSERT_TRUE(sensor.WaitForConnections(1));
  }

  void RecordHandlerCalls() {
    connection->SetErrorHandler([this](std::string const& message, std::error_code) { handlerCalls.Add(message); });
  }

  FakeSensor sensor;
  std::unique_ptr<LogCapture> capture;
  size_t threadsWithoutLink = 0;
  // Outlive the connection and the client, whose threads fill them.
  Recorder<std::string> handlerCalls;
  Recorder<std::string> clientReports;
  std::shared_ptr<TCPConnection> connection;
};

TEST_F(StalledPeer, DestroyingTheClientGivesUpTheBlockedWriteQuietly) {
  auto client = std::make_unique<TCPClient>(connection, 10);
  client->SetErrorHandler([this](pelno::sdk::Exception const& e) { clientReports.Add(e.what()); });
  sensor.Stall();
  client->SendAsync(BlockingFrame(START));
  std::vector<std::weak_ptr<QuorvantaMessage>> behind;
  for (int i = 0; i < 2; ++i) {
    auto message = Frame(START + 1, 1);
    behind.push_back(message);
    client->SendAsync(message);
  }
  ASSERT_TRUE(sensor.WaitForReceivedBytes(1));

  auto const start = Clock::now();
  client.reset();
  connection.reset();
  // A release must not wait on a sensor that stopped answering.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));

  EXPECT_EQ(clientReports.Count(), 0u);
  EXPECT_GE(capture->Count(pelno::sdk::INFO, ABORTED), 1u);
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L""), 0u);
  EXPECT_TRUE(DebugLinesInOrder(*capture, {L"Destroying TCP client.", L"Asio socket shut down.",
                                           L"Destroying TCPConnection", L"Asio connection thread properly exited."}));
  for (auto const& message : behind) EXPECT_TRUE(message.expired());
  EXPECT_TRUE(WaitUntil([&] { return pelno::test::ThreadCount() == threadsWithoutLink; }));
  // The link is really closed: once the sensor reads again it sees the end.
  sensor.Resume();
  EXPECT_TRUE(sensor.WaitForClientClose());
}

// A reconnect disconnects first; it must not wait for the sensor, and the
// new link must not inherit the abort.
TEST_F(StalledPeer, ReconnectGivesUpTheBlockedWriteAndTheNewLinkWritesWhole) {
  RecordHandlerCalls();
  sensor.Stall();
  {
    BackgroundSend blocked(connection, BlockingFrame(START));
    ASSERT_TRUE(sensor.WaitForReceivedBytes(1));
    auto const start = Clock::now();
    connection->AttemptReconnect();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(WaitUntil([&] { return blocked.Returned(); }));
  }
  EXPECT_EQ(handlerCalls.Count(), 0u);
  EXPECT_GE(capture->Count(pelno::sdk::INFO, ABORTED), 1u);
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L""), 0u);
  ASSERT_TRUE(sensor.WaitForConnections(2));
  EXPECT_TRUE(connection->IsConnected());

  sensor.Resume();
  size_t const aborted = capture->Count(ABORTED);
  std::shared_ptr<IMessage> next = BlockingFrame(START + 1);
  connection->SendSync(next);
  ASSERT_TRUE(sensor.WaitForFrames(1, std::chrono::seconds(10)));
  EXPECT_EQ(sensor.Frames()[0].bytes, BytesOf(*next));
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(capture->Count(ABORTED), aborted);
  EXPECT_EQ(handlerCalls.Count(), 0u);
}

// Only a teardown may give up a write: outside one (here after a client came
// and went) a sensor that pauses for longer than the destructor's limit still
// gets the whole frame.
TEST_F(StalledPeer, WithoutATeardownAWriteWaitsForTheSensor) {
  {
    TCPClient client(connection, 10);
    client.SendAsync(Frame(START, 1));
    ASSERT_TRUE(sensor.WaitForFrames(1));
  }
  RecordHandlerCalls();
  sensor.Stall();
  std::shared_ptr<IMessage> message = BlockingFrame(START + 1);
  BackgroundSend blocked(connection, message);
  ASSERT_TRUE(sensor.WaitForReceivedBytes(1 + 33));
  EXPECT_FALSE(capture->WaitFor(L"TCPConnection disconnected", std::chrono::milliseconds(1500)));
  EXPECT_FALSE(blocked.Returned());

  sensor.Resume();
  ASSERT_TRUE(sensor.WaitForFrames(2, std::chrono::seconds(10)));
  EXPECT_EQ(sensor.Frames()[1].bytes, BytesOf(*message));
  EXPECT_TRUE(WaitUntil([&] { return blocked.Returned(); }));
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_EQ(handlerCalls.Count(), 0u);
}

// A sensor that reads slowly makes the write wait for room again and again;
// every send call still asks for at most 64 KiB and the frame arrives intact.
TEST_F(StalledPeer, LargeFrameToASlowReaderIsWrittenWholeInCallsOfAtMost64KiB) {
  RecordHandlerCalls();
  std::shared_ptr<IMessage> message = Frame(START, 6u << 20);

  pelno::test::StartRecordingSends();
  connection->SendSync(message);
  auto const sizes = pelno::test::StopRecordingSends();

  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), 65536u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 65536u);
  ASSERT_TRUE(sensor.WaitForFrames(1, std::chrono::seconds(10)));
  EXPECT_EQ(sensor.Frames()[0].bytes, BytesOf(*message));
  EXPECT_EQ(handlerCalls.Count(), 0u);
  EXPECT_FALSE(capture->Contains(ABORTED));
}

}  // namespace
