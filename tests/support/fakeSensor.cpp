#include "support/fakeSensor.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/frameBuilder.h"

namespace pelno::test {

namespace {

constexpr size_t HEADER_SIZE = 23;
constexpr size_t HEADER_FOOTER_SIZE = 32;
// Larger announced payloads are taken for garbage.
constexpr uint32_t MAX_PAYLOAD = 64u << 20;

uint32_t ReadU32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Repeats(FakeSensor::Bytes const& bytes, size_t at, uint8_t value) {
  for (size_t i = 0; i < 8; ++i) {
    if (bytes[at + i] != value) return false;
  }
  return true;
}

// Cuts every complete frame off the front of `stream`; bytes that cannot start a frame are skipped.
std::vector<FakeSensor::Frame> Decode(FakeSensor::Bytes& stream) {
  std::vector<FakeSensor::Frame> frames;
  size_t at = 0;
  while (stream.size() - at >= HEADER_SIZE) {
    if (!Repeats(stream, at, 0x02) || ByteSum(stream, at, at + 22) != stream[at + 22] ||
        ReadU32(&stream[at + 18]) > MAX_PAYLOAD) {
      ++at;
      continue;
    }
    size_t const payloadSize = ReadU32(&stream[at + 18]);
    size_t const length = payloadSize + HEADER_FOOTER_SIZE;
    if (stream.size() - at < length) break;
    size_t const footer = at + HEADER_SIZE + payloadSize;
    if (ByteSum(stream, at, footer) != stream[footer] || !Repeats(stream, footer + 1, 0x03)) {
      ++at;
      continue;
    }
    FakeSensor::Frame frame;
    frame.counter = ReadU32(&stream[at + 10]);
    frame.id = ReadU32(&stream[at + 14]);
    frame.payload.assign(stream.begin() + at + HEADER_SIZE, stream.begin() + footer);
    frame.bytes.assign(stream.begin() + at, stream.begin() + at + length);
    frames.push_back(std::move(frame));
    at += length;
  }
  stream.erase(stream.begin(), stream.begin() + at);
  return frames;
}

}  // namespace

class FakeSensor::Impl {
 public:
  explicit Impl(Options const& options);
  ~Impl();

  // Runs the action on the io thread and waits for it (at once when called there).
  void RunOnIoThread(std::function<void()> action);
  bool OnIoThread() const { return ioThread.load() == std::this_thread::get_id(); }
  void Accept();
  void StartRead();
  void Consume(size_t count);
  void Queue(Bytes bytes, std::chrono::milliseconds delay, bool close);
  void WriteNext();
  void FinishWrite();
  void DropConnection(bool reset);

  template <typename Predicate>
  bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  struct Outgoing {
    Bytes bytes;
    std::chrono::milliseconds delay;
    bool close;
  };

  // Touched on the io thread only.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::shared_ptr<asio::ip::tcp::socket> peer;
  uint64_t generation = 0;
  Bytes inbound;
  std::array<uint8_t, 65536> readBuffer{};
  bool reading = false;
  bool stalled = false;
  bool writing = false;
  std::deque<Outgoing> outgoing;
  asio::steady_timer gapTimer{io};
  uint16_t port = 0;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  size_t connections = 0;
  bool clientClosed = false;
  std::vector<Frame> frames;
  size_t receivedBytes = 0;
  size_t pendingWrites = 0;
  uint32_t sendCounter = 0;
  std::map<uint32_t, Responder> responders;

  std::atomic<std::thread::id> ioThread{};
  std::thread thread;
};

FakeSensor::Impl::Impl(Options const& options) {
  asio::ip::tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // Set before listening so that accepted connections start with it.
  if (options.receiveBufferBytes > 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes));
  }
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  Accept();
  thread = std::thread([this] {
    ioThread = std::this_thread::get_id();
    io.run();
  });
}

FakeSensor::Impl::~Impl() {
  io.stop();
  thread.join();
}

void FakeSensor::Impl::RunOnIoThread(std::function<void()> action) {
  if (OnIoThread()) {
    action();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(io, [action = std::move(action), done] {
    action();
    done->set_value();
  });
  if (finished.wait_for(DEFAULT_TIMEOUT) != std::future_status::ready) {
    throw std::runtime_error("FakeSensor: the io thread did not answer");
  }
}

void FakeSensor::Impl::Accept() {
  acceptor.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      socket.set_option(asio::ip::tcp::no_delay(true));
      // A reconnect replaces the previous connection and what was queued for it.
      if (peer) DropConnection(false);
      peer = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      ++generation;
      inbound.clear();
      reading = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++connections;
        clientClosed = false;
      }
      changed.notify_all();
      StartRead();
      WriteNext();
    }
    Accept();
  });
}

void FakeSensor::Impl::StartRead() {
  if (reading || stalled || !peer || !peer->is_open()) return;
  reading = true;
  peer->async_read_some(asio::buffer(readBuffer), [this, connection = generation](std::error_code error, size_t count) {
    if (connection != generation) return;
    reading = false;
    if (error) {
      if (error != asio::error::operation_aborted) {
        std::lock_guard<std::mutex> lock(mutex);
        clientClosed = true;
      }
      changed.notify_all();
      return;
    }
    Consume(count);
    StartRead();
  });
}

void FakeSensor::Impl::Consume(size_t count) {
  inbound.insert(inbound.end(), readBuffer.begin(), readBuffer.begin() + count);
  auto decoded = Decode(inbound);
  std::vector<std::pair<Frame const*, Responder>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    receivedBytes += count;
    for (auto const& frame : decoded) {
      frames.push_back(frame);
      auto const responder = responders.find(frame.id);
      if (responder != responders.end()) answers.emplace_back(&frame, responder->second);
    }
  }
  changed.notify_all();
  for (auto& [frame, responder] : answers) {
    for (auto& reply : responder(*frame)) Queue(std::move(reply), std::chrono::milliseconds(0), false);
  }
}

void FakeSensor::Impl::Queue(Bytes bytes, std::chrono::milliseconds delay, bool close) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++pendingWrites;
  }
  outgoing.push_back({std::move(bytes), delay, close});
  WriteNext();
}

void FakeSensor::Impl::WriteNext() {
  if (writing || outgoing.empty() || !peer || !peer->is_open()) return;
  auto& next = outgoing.front();
  writing = true;
  if (next.delay.count() > 0) {
    gapTimer.expires_after(std::exchange(next.delay, std::chrono::milliseconds(0)));
    gapTimer.async_wait([this, connection = generation](std::error_code) {
      if (connection != generation) return;
      writing = false;
      WriteNext();
    });
    return;
  }
  if (next.close) {
    std::error_code ignored;
    peer->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    peer->close(ignored);
    FinishWrite();
    return;
  }
  asio::async_write(*peer, asio::buffer(next.bytes), [this, connection = generation](std::error_code, size_t) {
    if (connection != generation) return;
    FinishWrite();
    WriteNext();
  });
}

void FakeSensor::Impl::FinishWrite() {
  writing = false;
  outgoing.pop_front();
  {
    std::lock_guard<std::mutex> lock(mutex);
    --pendingWrites;
  }
  changed.notify_all();
}

void FakeSensor::Impl::DropConnection(bool reset) {
  if (peer && peer->is_open()) {
    std::error_code ignored;
    if (reset) peer->set_option(asio::socket_base::linger(true, 0), ignored);
    peer->close(ignored);
  }
  // Completions still due for the dropped connection see another generation and do nothing.
  ++generation;
  gapTimer.cancel();
  reading = false;
  writing = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pendingWrites -= outgoing.size();
  }
  outgoing.clear();
  changed.notify_all();
}

FakeSensor::FakeSensor() : FakeSensor(Options{}) {}

FakeSensor::FakeSensor(Options const& options) : impl(std::make_unique<Impl>(options)) {}

FakeSensor::~FakeSensor() = default;

uint16_t FakeSensor::Port() const { return impl->port; }

size_t FakeSensor::Connections() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->connections;
}

bool FakeSensor::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->connections >= count; });
}

bool FakeSensor::WaitForClientClose(std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->clientClosed; });
}

std::vector<FakeSensor::Frame> FakeSensor::Frames() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->frames;
}

size_t FakeSensor::ReceivedByteCount() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->receivedBytes;
}

bool FakeSensor::WaitForFrames(size_t count, std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->frames.size() >= count; });
}

bool FakeSensor::WaitForReceivedBytes(size_t count, std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->receivedBytes >= count; });
}

void FakeSensor::SetResponder(uint32_t id, Responder responder) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (responder) {
    impl->responders[id] = std::move(responder);
  } else {
    impl->responders.erase(id);
  }
}

void FakeSensor::AnswerLikeASensor(uint32_t serialNumber) {
  auto running = std::make_shared<bool>(false);
  auto const stateMessage = [running](uint32_t id, bool nowRunning) {
    return [running, id, nowRunning](Frame const&) {
      *running = nowRunning;
      return std::vector<Bytes>{BuildFrame(id, 0, {0})};
    };
  };
  SetResponder(0x4000, stateMessage(0x5001, true));
  SetResponder(0x4001, stateMessage(0x5002, false));
  SetResponder(0x6000, [running, serialNumber](Frame const&) {
    Bytes status{0, uint8_t(*running ? 0x02 : 0x01)};
    for (int shift = 24; shift >= 0; shift -= 8) status.push_back(uint8_t(serialNumber >> shift));
    status.push_back(0);
    return std::vector<Bytes>{BuildFrame(0x7000, 0, status)};
  });
}

void FakeSensor::Send(Bytes bytes) {
  impl->RunOnIoThread([&] { impl->Queue(std::move(bytes), std::chrono::milliseconds(0), false); });
}

void FakeSensor::SendFrame(uint32_t id, Bytes const& payload) {
  uint32_t counter = 0;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    counter = impl->sendCounter++;
  }
  Send(BuildFrame(id, counter, payload));
}

void FakeSensor::SendInPieces(Bytes const& bytes, std::vector<size_t> const& pieceSizes,
                              std::chrono::milliseconds gap) {
  impl->RunOnIoThread([&] {
    size_t at = 0;
    for (size_t size : pieceSizes) {
      size = std::min(size, bytes.size() - at);
      impl->Queue(Bytes(bytes.begin() + at, bytes.begin() + at + size), at == 0 ? std::chrono::milliseconds(0) : gap,
                  false);
      at += size;
    }
    if (at < bytes.size()) impl->Queue(Bytes(bytes.begin() + at, bytes.end()), gap, false);
  });
}

bool FakeSensor::WaitUntilSent(std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->pendingWrites == 0; });
}

void FakeSensor::Close() {
  impl->RunOnIoThread([&] { impl->Queue({}, std::chrono::milliseconds(0), true); });
  if (!impl->OnIoThread()) WaitUntilSent();
}

void FakeSensor::Reset() {
  impl->RunOnIoThread([&] { impl->DropConnection(true); });
}

void FakeSensor::Stall() {
  impl->RunOnIoThread([&] { impl->stalled = true; });
}

void FakeSensor::Resume() {
  impl->RunOnIoThread([&] {
    impl->stalled = false;
    // A small receive buffer has served its purpose; let the backlog drain fast.
    if (impl->peer) {
      std::error_code ignored;
      impl->peer->set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    }
    impl->StartRead();
  });
}

}  // namespace pelno::test
