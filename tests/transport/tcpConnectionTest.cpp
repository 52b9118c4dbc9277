/*
 * Tests for TCPConnection, run against a local FakeSensor: failed connects and name resolution,
 * the receive path through parsers, how disconnects are reported, teardown, the socket's keepalive
 * settings, send chunking, overflow of the read ring, reconnecting, and the threading rules for
 * callbacks. Each test goes through the Connection fixture, whose Connect waits until the sensor
 * has accepted the link and then installs a handler that records every report. Tests then check
 * the recorded handler calls, the captured log lines and the process thread count. Recorders are
 * declared before the connection so they outlive the callbacks that fill them.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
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
using pelno::communication::IParser;
using pelno::communication::QuorvantaMessage;
using pelno::communication::QuorvantaParser;
using pelno::communication::TCPConnection;
using pelno::test::BuildFrame;
using pelno::test::FakeSensor;
using pelno::test::LogCapture;
using pelno::test::Recorder;
using pelno::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

// Size the overflow test takes as the connection's read ring. Its boundaries only line up if this
// matches the ring the connection actually allocates.
constexpr size_t RING_CAPACITY = 0xA00000;

// What the connection reported to its error handler, with the reporting thread.
struct HandlerCall {
  std::string message;
  std::error_code error;
  std::thread::id thread;
};

// The lambda keeps a reference, so the recorder must outlive every connection that holds this
// handler. The calling thread's id is stored so tests can check that reports arrive on the receive
// thread.
TCPConnection::ErrorHandler RecordInto(Recorder<HandlerCall>& calls) {
  return [&calls](std::string const& message, std::error_code error) {
    calls.Add({message, error, std::this_thread::get_id()});
  };
}

// A real parser that records the IDs of the frames it delivers.
std::shared_ptr<IParser> RecordingParser(Recorder<uint32_t>& ids) {
  // Captures the recorder by reference, so the recorder has to outlive the parser and the
  // connection that holds it.
  return std::make_shared<QuorvantaParser>([&ids](QuorvantaMessage& message) { ids.Add(message.GetMessageID()); });
}

// Builds a message with the given ID and payload size that SendSync will accept. ForceValidity
// marks it valid without it ever being parsed.
std::shared_ptr<IMessage> Message(uint32_t id, size_t payloadSize) {
  auto message = std::make_shared<QuorvantaMessage>(payloadSize, true);
  message->SetID(id);
  message->ForceValidity();
  return message;
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
    capture = std::make_unique<LogCapture>();
  }

  // The accept count is read before constructing, so the wait targets this connection's accept and
  // not an earlier one. The handler is installed only after construction, so anything reported
  // inside the constructor is not recorded.
  std::shared_ptr<TCPConnection> Connect() {
    size_t const accepted = sensor.Connections();
    auto connection = std::make_shared<TCPConnection>("127.0.0.1", sensor.Port());
    EXPECT_TRUE(sensor.WaitForConnections(accepted + 1));
    connection->SetErrorHandler(RecordInto(handler));
    return connection;
  }

  FakeSensor sensor;
  Recorder<HandlerCall> handler;
  std::unique_ptr<LogCapture> capture;
};

// Nobody listening refuses at once; an address that does not answer (its SYNs
// dropped) would hold the connect through the system's two minutes of retries,
// and fails after the connect bound instead. Both the same way: two ERROR lines,
// code 0 with the system's text for what happened, no thread left behind.
TEST_F(Connection, FailedConnectsThrowCodeZeroAndLeaveNothingRunning) {
  using Clock = std::chrono::steady_clock;
  // atLeast and below bound the wall time the failing constructor may take for this case.
  struct Case {
    char const* name;
    int error;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds below;
  };
  Case const cases[] = {
      {"nobody listens", ECONNREFUSED, std::chrono::milliseconds(0), std::chrono::milliseconds(500)},
      {"nobody answers", ETIMEDOUT, TCPConnection::CONNECT_TIMEOUT,
       TCPConnection::CONNECT_TIMEOUT + std::chrono::milliseconds(1000)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    capture->Clear();
    // Bound but not listening: the connect is refused at once.
    asio::io_context io;
    // The acceptor is opened and bound but never listens. A connect to its port is refused, and
    // keeping it open stops the port from being reused meanwhile.
    asio::ip::tcp::acceptor closedPort(io, asio::ip::tcp::v4());
    closedPort.bind({asio::ip::make_address("127.0.0.1"), 0});
    std::optional<pelno::test::UnansweringListener> silent;
    // Only the timeout case needs a listener that drops SYNs. The refused case uses the closed
    // port.
    if (c.error == ETIMEDOUT) silent.emplace();
    uint16_t const port = silent ? silent->Port() : closedPort.local_endpoint().port();
    // Snapshot taken so the test can show that the failed constructor leaves no thread behind.
    size_t const threads = pelno::test::ThreadCount();

    auto const begin = Clock::now();
    // The failure must carry CONNECTION_FAILED and the system's text for this case's errno.
    pelno::test::ExpectFailure([&] { TCPConnection connection("127.0.0.1", port); }, pelno::sdk::CONNECTION_FAILED,
                               std::system_category().message(c.error));
    auto const took = Clock::now() - begin;
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
    std::string const text = std::system_category().message(c.error);
    EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L"TCPConnection disconnected with error " + std::to_wstring(c.error) +
                                                    L": " + std::wstring(text.begin(), text.end())),
              1u);
    EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L"ASIO error message: Failed to connect"), 1u);
    EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L""), 2u);
    EXPECT_EQ(pelno::test::ThreadCount(), threads);
  }
}

// The same checks on errors, log and threads apply when resolution fails before any socket
// connects.
TEST_F(Connection, UnresolvableHostThrowsTheResolversError) {
  size_t const threads = pelno::test::ThreadCount();
  // The empty label makes the name invalid without asking any name server.
  try {
    TCPConnection connection("unresolvable..invalid", 4000);
    FAIL() << "resolved an invalid name";
  } catch (pelno::sdk::Exception const&) {
    FAIL() << "the resolver's error was replaced";
  } catch (std::system_error const& e) {
    // rfind with position 0 checks that the message starts with "resolve".
    EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
  }
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L""), 0u);
  EXPECT_EQ(pelno::test::ThreadCount(), threads);
}

TEST_F(Connection, BytesBeforeTheParserIsSetAreDropped) {
  Recorder<uint32_t> frames;  // outlives the connection that fills it
  auto connection = Connect();
  EXPECT_TRUE(connection->IsConnected());
  EXPECT_TRUE(capture->Contains(L"Connected to server on ip: 127.0.0.1"));
  sensor.SendFrame(0x1111, {1, 2, 3});
  ASSERT_TRUE(sensor.WaitUntilSent());
  // Waits until the client has read the first frame off the socket. Those bytes are consumed while
  // no parser is set, so only the second frame can reach the recorder.
  ASSERT_TRUE(WaitUntil([&] { return pelno::test::ClientIsIdle(sensor.Port()); }));

  connection->SetMessageParser(RecordingParser(frames));
  sensor.SendFrame(0x2222, {4});
  ASSERT_TRUE(frames.WaitForCount(1));
  EXPECT_EQ(frames.All(), std::vector<uint32_t>{0x2222});
}

TEST_F(Connection, FramesArriveWholeWhateverTheChunksAndGarbageAroundThem) {
  Recorder<uint32_t> frames;
  auto connection = Connect();
  connection->SetMessageParser(RecordingParser(frames));
  // Junk bytes placed ahead of the first frame, so the parser has to skip them before it finds the
  // first frame.
  Bytes stream{0x55, 0x02, 0x02, 0x17, 0x00};
  auto const split = BuildFrame(0x1000, 0, Bytes(100, 0x02));
  stream.insert(stream.end(), split.begin(), split.end());
  auto const next = BuildFrame(0x1001, 1, {});
  stream.insert(stream.end(), next.begin(), next.end());

  // Every chunk boundary falls inside the junk or the first frame. The parser must therefore keep
  // partial bytes across reads and still deliver both frames whole and in order.
  sensor.SendInPieces(stream, {12, 20, 50});
  ASSERT_TRUE(frames.WaitForCount(2));
  EXPECT_EQ(frames.All(), (std::vector<uint32_t>{0x1000, 0x1001}));
  EXPECT_EQ(handler.Count(), 0u);
}

TEST_F(Connection, RemoteCloseIsReportedOnceAndEndsTheLink) {
  auto connection = Connect();
  sensor.Close();
  ASSERT_TRUE(WaitUntil([&] { return handler.Count() > 0 && !connection->IsConnected(); }));

  EXPECT_TRUE(capture->Contains(L"TCPConnection disconnected: remote side closed connection."));
  auto message = Message(0x4000, 1);
  // A send after the remote close must throw an Exception of type 1 with the not-connected text,
  // not write anything.
  try {
    connection->SendSync(message);
    FAIL() << "sent on a closed link";
  } catch (pelno::sdk::Exception const& e) {
    EXPECT_EQ(e.GetType(), 1);
    EXPECT_NE(std::string(e.what()).find("Cannot send message. Socket is not connected"), std::string::npos);
  }
  // The connection is destroyed before the calls are read, so the single-call check also proves
  // that teardown adds no second report.
  connection.reset();

  auto const calls = handler.All();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].message, "TCPConnection disconnected by remote side.");
  EXPECT_EQ(calls[0].error, std::error_code(asio::error::eof, asio::error::get_misc_category()));
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

// A reset yields two reports in order: the read error carrying ECONNRESET, then the shutdown that
// throws, reported with code 1 in the iostream category.
TEST_F(Connection, PeerResetIsReportedAsAnErrorAndAgainWhenTheShutdownFails) {
  auto connection = Connect();
  sensor.Reset();
  ASSERT_TRUE(handler.WaitForCount(2));
  EXPECT_FALSE(connection->IsConnected());

  auto const calls = handler.All();
  EXPECT_EQ(calls[0].message, "TCPConnection error: Error on reading from tcp connection. Disconnecting.");
  EXPECT_EQ(calls[0].error.value(), ECONNRESET);
  EXPECT_EQ(calls[1].message.rfind("TCPConnection error: Asio context stopped running. Exception: shutdown", 0), 0u)
      << calls[1].message;
  EXPECT_EQ(calls[1].error, std::error_code(1, std::iostream_category()));
  EXPECT_EQ(capture->Count(pelno::sdk::ERROR, L"ASIO error message: "), 2u);
  // The socket left open by the failed shutdown goes with the connection.
  connection.reset();
  EXPECT_EQ(handler.Count(), 2u);
}

TEST_F(Connection, DestroyingAConnectedObjectShutsDownQuietly) {
  auto connection = Connect();
  capture->Clear();
  connection.reset();

  // Only DEBUG lines are kept, and they must be exactly these three, in this order, with no
  // handler call and a close seen by the sensor.
  std::vector<std::wstring> debug;
  for (auto const& line : capture->Lines()) {
    if (line.severity == pelno::sdk::DEBUG) debug.push_back(line.message);
  }
  std::vector<std::wstring> const expected{L"Destroying TCPConnection", L"Asio socket shut down.",
                                           L"Asio connection thread properly exited."};
  EXPECT_EQ(debug, expected);
  EXPECT_EQ(handler.Count(), 0u);
  EXPECT_TRUE(sensor.WaitForClientClose());
}

// A sensor that loses power or its cable leaves the link open without a word.
// Whether the kernel then ends the link within the limit cannot be shown on a
// loopback that always answers (the namespace test takes it down); what can be
// shown is that the socket's own settings bound it, idle or with data in flight.
TEST_F(Connection, TheSocketsSettingsEndALinkThatStopsAcknowledgingWithinTheLimit) {
  auto connection = Connect();
  // The client's file descriptor for the link to the sensor's port, used to read back its socket
  // options.
  int const fd = pelno::test::ClientSocketTo(sensor.Port());
  ASSERT_GE(fd, 0);
  auto const option = [fd](int level, int name) {
    // Starts at -1 so a failed getsockopt cannot pass as a real setting.
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // TCP_KEEPIDLE and TCP_KEEPINTVL are in seconds and TCP_USER_TIMEOUT is in milliseconds, hence
  // the different duration types.
  seconds const idle(option(IPPROTO_TCP, TCP_KEEPIDLE));
  seconds const interval(option(IPPROTO_TCP, TCP_KEEPINTVL));
  int const probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  milliseconds const userTimeout(option(IPPROTO_TCP, TCP_USER_TIMEOUT));
  // Data in flight (a command) is given up once unacknowledged for the user timeout.
  EXPECT_GT(userTimeout, milliseconds(0));
  EXPECT_LE(userTimeout, TCPConnection::DEAD_PEER_LIMIT);
  // Idle: probes start before the user timeout is up, and the first one after it ends the link.
  EXPECT_LT(idle, userTimeout);
  // For example, with an idle time of 5 s, a user timeout of 10 s and an interval of 2 s, the
  // first probe after the timeout goes out by 12 s, which must not exceed DEAD_PEER_LIMIT.
  EXPECT_LE(userTimeout + interval, TCPConnection::DEAD_PEER_LIMIT);
  // Where unanswered probes are counted instead.
  EXPECT_LE(idle + probes * interval, TCPConnection::DEAD_PEER_LIMIT);
}

TEST_F(Connection, LargeFramesAreWrittenInSendCallsOfAtMost64KiB) {
  auto connection = Connect();
  // Subtracting the header and footer makes the whole frame exactly 100000 bytes. That needs at
  // least two writes of at most 65536 bytes each, the first one full.
  auto message = Message(0x4000, 100000 - QuorvantaMessage::TCP_HEADER_FOOTER_SIZE);

  pelno::test::StartRecordingSends();
  connection->SendSync(message);
  auto const sizes = pelno::test::StopRecordingSends();

  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes.front(), 65536u);
  EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 65536u);
  ASSERT_TRUE(sensor.WaitForFrames(1));
  EXPECT_EQ(sensor.Frames()[0].bytes.size(), 100000u);
  EXPECT_EQ(handler.Count(), 0u);
}

// Consumes nothing, so the ring fills; remembers what it was shown.
class Hoarder final : public IParser {
 public:
  // The readable size is taken before the ring's mutex is locked. The ring lock is then taken
  // before this object's own lock. The read index is never advanced, so every read adds to what
  // stays readable.
  void Parse(pelno::utilities::CircularBuffer<uint8_t>& ring) override {
    size_t const readable = ring.ContiguousReadableSize();
    std::lock_guard<std::mutex> ringLock(ring.mutex);
    std::lock_guard<std::mutex> lock(mutex);
    lastReadable = readable;
    readIndex = ring.readIndex;
    // Copies at most eight bytes starting at the read index, enough to identify where the next
    // data begins.
    head.assign(ring.data + ring.readIndex, ring.data + ring.readIndex + std::min<size_t>(readable, 8));
  }

  size_t LastReadable() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastReadable;
  }
  std::pair<size_t, Bytes> Head() const {
    std::lock_guard<std::mutex> lock(mutex);
    return {readIndex, head};
  }

 private:
  mutable std::mutex mutex;
  size_t lastReadable = 0;
  size_t readIndex = 0;
  Bytes head;
};

TEST_F(Connection, AFullRingIsClearedAndReadingGoesOn) {
  auto connection = Connect();
  auto hoarder = std::make_shared<Hoarder>();
  connection->SetMessageParser(hoarder);
  std::wstring const cleared = L"Read buffer full. Clearing. Some incoming data might be lost.";

  // Capacity minus two bytes fits without clearing, and the hoarder must be shown all of them.
  sensor.Send(Bytes(RING_CAPACITY - 2, 0xAA));
  ASSERT_TRUE(WaitUntil([&] { return hoarder->LastReadable() == RING_CAPACITY - 2; }));
  EXPECT_FALSE(capture->Contains(cleared));

  // One more byte brings the readable size to capacity minus one. The hoarder sees that full ring,
  // and then the connection logs the clear.
  sensor.Send({0xBB});
  ASSERT_TRUE(capture->WaitFor(cleared));
  EXPECT_EQ(hoarder->LastReadable(), RING_CAPACITY - 1);

  Bytes const next{1, 2, 3, 4, 5};
  sensor.Send(next);
  ASSERT_TRUE(WaitUntil([&] { return hoarder->LastReadable() == next.size(); }));
  // After the clear, new data starts at index 0. The five bytes are read from there, the clear is
  // logged only once and the link stays up.
  EXPECT_EQ(hoarder->Head(), std::make_pair(size_t{0}, next));
  EXPECT_EQ(capture->Count(cleared), 1u);
  EXPECT_TRUE(connection->IsConnected());
}

TEST_F(Connection, ReconnectAfterARemoteCloseReceivesAgain) {
  Recorder<uint32_t> frames;
  auto connection = Connect();
  connection->SetMessageParser(RecordingParser(frames));
  sensor.Close();
  ASSERT_TRUE(WaitUntil([&] { return !connection->IsConnected(); }));

  // Reconnecting joins the old receive thread, which logs its exit, and opens a second connection
  // to the sensor. The handler count stays at 1, the report from the close.
  connection->AttemptReconnect();
  EXPECT_TRUE(connection->IsConnected());
  ASSERT_TRUE(sensor.WaitForConnections(2));
  EXPECT_TRUE(capture->Contains(L"Asio connection thread properly exited."));
  sensor.SendFrame(0x3000, {0});
  ASSERT_TRUE(frames.WaitForCount(1));
  EXPECT_EQ(frames.All(), std::vector<uint32_t>{0x3000});
  EXPECT_EQ(handler.Count(), 1u);
}

// A replacement made on another thread returns only once the call in progress
// on the receive thread has finished, for the parser and the error handler.
TEST_F(Connection, ReplacingParserOrHandlerWaitsForTheCallInProgress) {
  enum class Slot { Parser, Handler };
  // The same check runs once with the parser blocked and once with the error handler blocked.
  for (Slot const slot : {Slot::Parser, Slot::Handler}) {
    SCOPED_TRACE(slot == Slot::Parser ? "parser" : "handler");
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<int> sequence{0};
    std::atomic<int> callEnded{-1};
    auto connection = Connect();
    // Marks entry, then holds the receive thread for up to five seconds until released. It then
    // takes the next sequence number.
    auto const blockingCall = [&] {
      std::unique_lock<std::mutex> lock(mutex);
      entered = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
      callEnded = sequence++;
    };
    if (slot == Slot::Parser) {
      auto parser = std::make_shared<QuorvantaParser>([&](QuorvantaMessage&) { blockingCall(); });
      connection->SetMessageParser(parser);
      sensor.SendFrame(0x1000, {});
    } else {
      connection->SetErrorHandler([&](std::string const&, std::error_code) { blockingCall(); });
      sensor.Close();
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
    }

    std::atomic<int> replaced{-1};
    std::thread replacer([&] {
      if (slot == Slot::Parser) {
        connection->SetMessageParser(nullptr);
      } else {
        connection->SetErrorHandler(nullptr);
      }
      replaced = sequence++;
    });
    // For 100 ms the replacement must not return while the receive thread is still inside the
    // callback.
    EXPECT_FALSE(WaitUntil([&] { return replaced >= 0; }, std::chrono::milliseconds(100)));
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    replacer.join();
    // The sequence numbers show that the callback ended before the replacement returned.
    EXPECT_LT(callEnded, replaced);
  }
}

// The client may drop its last reference from a callback on the receive
// thread; the thread cannot join itself, so it tears the connection down once
// it has left the loop and is joined later.
TEST_F(Connection, LastReferenceReleasedOnTheReceiveThread) {
  size_t const threads = pelno::test::ThreadCount();
  std::atomic<bool> handled{false};
  auto connection = Connect();
  // Dropping the last reference inside the handler puts the destructor on the receive thread
  // itself.
  connection->SetErrorHandler([&](std::string const&, std::error_code) {
    connection.reset();
    handled = true;
  });
  sensor.Close();

  ASSERT_TRUE(WaitUntil([&] { return handled.load(); }));
  ASSERT_TRUE(capture->WaitFor(L"Destroying TCPConnection"));
  // The thread hands itself over only at the end of its teardown, after that line.
  EXPECT_TRUE(WaitUntil([&] {
    // JoinAll runs on each poll, because the receive thread hands itself over only at the end of
    // its teardown. The thread count returns to the snapshot only after it has been joined.
    pelno::utilities::DeferredJoins::Instance().JoinAll();
    return pelno::test::ThreadCount() == threads;
  }));
}

TEST_F(Connection, ReconnectingFromTheReceiveThreadIsRefused) {
  std::atomic<bool> refused{false};
  auto connection = Connect();
  // AttemptReconnect from inside the handler must throw std::logic_error, and the sensor must see
  // no second connection.
  connection->SetErrorHandler([&](std::string const&, std::error_code) {
    try {
      connection->AttemptReconnect();
    } catch (std::logic_error const&) {
      refused = true;
    }
  });
  sensor.Close();
  ASSERT_TRUE(WaitUntil([&] { return refused.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return !connection->IsConnected(); }));
  EXPECT_EQ(sensor.Connections(), 1u);
}

}  // namespace
