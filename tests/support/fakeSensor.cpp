#include "support/fakeSensor.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "support/frameBuilder.h"

namespace pelno::test {

namespace {

// Header layout, as Decode reads it: eight 0x02 bytes, the counter at 10, the id at 14, the
// payload size at 18, and at 22 the byte sum of the first 22 bytes.
constexpr size_t HEADER_SIZE = 23;
// 23 header bytes plus a 9-byte footer: one byte sum over header and payload, then eight 0x03
// bytes.
constexpr size_t HEADER_FOOTER_SIZE = 32;
// Larger announced payloads are taken for garbage.
constexpr uint32_t MAX_PAYLOAD = 64u << 20;
// A fast stream writes about this much at a time.
constexpr size_t STREAM_BATCH_BYTES = 64u << 10;
// A stream that keeps its rate makes up for at most this much delay.
constexpr auto STREAM_MAX_LAG = std::chrono::milliseconds(100);

// Little-endian: the bytes 01 02 00 00 read as 0x0201 = 513.
uint32_t ReadU32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Needs at + 8 <= size. Decode tests the header only with 23 bytes left, and the footer only once
// the whole frame length is present.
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
    // A bad start, a wrong header sum or a payload over 64 MiB skips one byte and tries again, so
    // garbage before a frame is passed over byte by byte.
    if (!Repeats(stream, at, 0x02) || ByteSum(stream, at, at + 22) != stream[at + 22] ||
        ReadU32(&stream[at + 18]) > MAX_PAYLOAD) {
      ++at;
      continue;
    }
    size_t const payloadSize = ReadU32(&stream[at + 18]);
    size_t const length = payloadSize + HEADER_FOOTER_SIZE;
    // An incomplete frame stops decoding; it and everything after it stay in stream for the next
    // read.
    if (stream.size() - at < length) break;
    size_t const footer = at + HEADER_SIZE + payloadSize;
    // A bad footer also skips a single byte, so a false start inside real data does not swallow
    // the frame that follows.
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
  // Only the consumed prefix is removed, and skipped garbage goes with it.
  stream.erase(stream.begin(), stream.begin() + at);
  return frames;
}

}  // namespace

class FakeSensor::Impl {
 public:
  // One queued write: bytes sent after delay, or, with close, a shutdown and drop of the link. A
  // nonzero streamLines marks a batch of stream lines, which counts toward streamedLines rather
  // than pendingWrites; stream is the streamId it was made for.
  struct Outgoing {
    Bytes bytes;
    std::chrono::milliseconds delay;
    bool close;
    size_t streamLines = 0;  // stream lines are not counted as pending writes
    uint64_t stream = 0;
  };

  // One client's connection; owned by `links` while open and kept alive by the
  // completions still due for it.
  struct Link {
    explicit Link(asio::ip::tcp::socket connected) : socket(std::move(connected)), gapTimer(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    bool open = true;
    Bytes inbound;
    std::array<uint8_t, 65536> readBuffer{};
    // These flags keep at most one async read, and at most one write or gap wait, in flight per
    // link.
    bool reading = false;
    bool writing = false;
    std::deque<Outgoing> outgoing;
    asio::steady_timer gapTimer;
  };
  using LinkPtr = std::shared_ptr<Link>;

  explicit Impl(Options const& options);
  ~Impl();

  // Runs the action on the io thread and waits for it (at once when called there).
  void RunOnIoThread(std::function<void()> action);
  bool OnIoThread() const { return ioThread.load() == std::this_thread::get_id(); }
  void Listen();
  void ListenAgain();
  void Accept();
  void Admit(asio::ip::tcp::socket socket);
  // The newest link is current: Send, SendFrame and the stream all go to it.
  LinkPtr Current() const { return links.empty() ? nullptr : links.back(); }
  void StartRead(LinkPtr const& link);
  void Consume(LinkPtr const& link, size_t count);
  // Queues on the link, or for the next connection when there is none.
  void Queue(LinkPtr const& link, Bytes bytes, std::chrono::milliseconds delay, bool close);
  void WriteNext(LinkPtr const& link);
  void FinishWrite(Link& link);
  void DropLink(LinkPtr link, bool reset);
  void ClientClosed(LinkPtr const& link);
  void Reboot();
  // Queues the stream's next lines if any are due; false when none are.
  bool QueueStreamLines(Link& link);
  void AppendStreamLine(Bytes& batch);
  void WakeStreamAt(std::chrono::steady_clock::time_point due);
  void DropQueued(std::deque<Outgoing>& queue);

  template <typename Predicate>
  bool WaitFor(std::chrono::milliseconds timeout, Predicate predicate) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, predicate);
  }

  struct Streaming {
    PointCloudStream settings;
    size_t next = 0;
    std::chrono::steady_clock::time_point due;
  };

  Options const options;

  // Touched on the io thread only.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  // Accepts of an acceptor closed by a reboot may still complete; they belong to an older listening.
  uint64_t listening = 0;
  bool rebooting = false;
  asio::steady_timer rebootTimer{io};
  std::vector<LinkPtr> links;    // oldest first; the last is the current connection
  std::deque<Outgoing> waiting;  // queued while no client is connected
  // While set, no reads are started, so client data backs up in the socket buffers.
  bool stalled = false;
  uint16_t port = 0;
  std::optional<Streaming> streaming;
  // Bumped by each StartStreaming, so batches queued for an earlier stream do not count toward
  // streamedLines.
  uint64_t streamId = 0;
  asio::steady_timer streamTimer{io};
  // Keeps at most one wait on streamTimer pending.
  bool streamTimerArmed = false;
  // What the last state answer said, for streams that flow while running.
  bool running = false;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  size_t connections = 0;
  size_t turnedAway = 0;
  bool clientClosed = false;
  std::vector<Frame> frames;
  size_t receivedBytes = 0;
  // Queued non-stream entries not yet written or dropped; WaitUntilSent waits for zero.
  size_t pendingWrites = 0;
  // Counter put into each frame from SendFrame or the stream; Reboot sets it back to 0.
  uint32_t sendCounter = 0;
  size_t streamedLines = 0;
  std::map<uint32_t, Responder> responders;

  std::atomic<std::thread::id> ioThread{};
  std::thread thread;
};

// Listen runs on the caller's thread before the io thread exists, so a bind failure throws from
// the constructor. With port 0 the system picks a port, which is read back from the acceptor.
FakeSensor::Impl::Impl(Options const& options) : options(options), port(options.port) {
  Listen();
  port = acceptor.local_endpoint().port();
  Accept();
  // The first accept is queued before run, so run has work and does not return at once.
  thread = std::thread([this] {
    ioThread = std::this_thread::get_id();
    io.run();
  });
}

FakeSensor::Impl::~Impl() {
  // stop makes run return on the io thread, and the join waits for that before members go.
  io.stop();
  thread.join();
}

void FakeSensor::Impl::RunOnIoThread(std::function<void()> action) {
  if (OnIoThread()) {
    action();
    return;
  }
  // Shared with the posted handler, which may still run after this call has thrown on timeout.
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

void FakeSensor::Impl::Listen() {
  asio::ip::tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  // Also lets a reboot listen again while its dropped connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // Set before listening so that accepted connections start with it.
  if (options.receiveBufferBytes > 0) {
    acceptor.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferBytes));
  }
  acceptor.bind(endpoint);
  acceptor.listen();
  // Each successful listen starts a new epoch, and accept handlers from an earlier one are
  // ignored.
  ++listening;
}

void FakeSensor::Impl::ListenAgain() {
  try {
    Listen();
  } catch (std::system_error const&) {
    // Someone else holds the port for now: try again shortly, as long as the sensor lives.
    std::error_code ignored;
    acceptor.close(ignored);
    // Retries every 100 ms, as long as the timer is not cancelled.
    rebootTimer.expires_after(std::chrono::milliseconds(100));
    rebootTimer.async_wait([this](std::error_code error) {
      if (!error) ListenAgain();
    });
    return;
  }
  // Only a successful listen ends the reboot and restarts accepting. The true sent here answers
  // the false that Reboot reported.
  rebooting = false;
  Accept();
  if (options.onListeningChanged) options.onListeningChanged(true);
}

void FakeSensor::Impl::Accept() {
  acceptor.async_accept([this, epoch = listening](std::error_code error, asio::ip::tcp::socket socket) {
    // Aborted accepts, accepts from an older epoch and accepts during a reboot end this chain. Any
    // other error is ignored and a new accept is started.
    if (error == asio::error::operation_aborted || epoch != listening || rebooting) return;
    if (!error) Admit(std::move(socket));
    Accept();
  });
}

void FakeSensor::Impl::Admit(asio::ip::tcp::socket socket) {
  // Over maxClients the connection is counted in turnedAway and not in connections.
  if (links.size() >= options.maxClients) {
    // Closed at once: the client sees its link closed by the remote host.
    std::error_code ignored;
    socket.close(ignored);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++turnedAway;
    }
    changed.notify_all();
    return;
  }
  std::error_code ignored;
  // Disables Nagle's algorithm, so small frames are not held back for coalescing.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto link = std::make_shared<Link>(std::move(socket));
  // Writes queued while no client was connected move to this link, in order.
  link->outgoing = std::exchange(waiting, {});
  links.push_back(link);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++connections;
    // A new connection clears clientClosed, so WaitForClientClose then waits for this client to
    // close.
    clientClosed = false;
  }
  changed.notify_all();
  StartRead(link);
  WriteNext(link);
}

void FakeSensor::Impl::StartRead(LinkPtr const& link) {
  if (link->reading || stalled || !link->open) return;
  link->reading = true;
  link->socket.async_read_some(asio::buffer(link->readBuffer), [this, link](std::error_code error, size_t count) {
    link->reading = false;
    // A link dropped meanwhile ignores the completion. The captured shared_ptr keeps the Link
    // alive until here.
    if (!link->open) return;
    if (error) {
      // Closing our own socket gives operation_aborted. Any other error, end of file included,
      // counts as the client closing.
      if (error != asio::error::operation_aborted) ClientClosed(link);
      return;
    }
    Consume(link, count);
    StartRead(link);
  });
}

void FakeSensor::Impl::ClientClosed(LinkPtr const& link) {
  // Only a close of the current link shows in WaitForClientClose.
  if (link == Current()) {
    std::lock_guard<std::mutex> lock(mutex);
    clientClosed = true;
  }
  DropLink(link, false);
}

void FakeSensor::Impl::Consume(LinkPtr const& link, size_t count) {
  link->inbound.insert(link->inbound.end(), link->readBuffer.begin(), link->readBuffer.begin() + count);
  auto decoded = Decode(link->inbound);
  // Responders are copied under the lock and called without it, so a responder may queue replies,
  // reboot, or call SetResponder.
  std::vector<std::pair<Frame const*, Responder>> answers;
  {
    std::lock_guard<std::mutex> lock(mutex);
    receivedBytes += count;
    for (auto const& frame : decoded) {
      frames.push_back(frame);
      auto const responder = responders.find(frame.id);
      // The pointers into decoded stay valid because decoded is not changed after this loop.
      if (responder != responders.end()) answers.emplace_back(&frame, responder->second);
    }
  }
  changed.notify_all();
  for (auto& [frame, responder] : answers) {
    // A responder may have dropped the link (a reboot): what came after is lost with it.
    if (!link->open) return;
    for (auto& reply : responder(*frame)) Queue(link, std::move(reply), std::chrono::milliseconds(0), false);
  }
}

void FakeSensor::Impl::Queue(LinkPtr const& link, Bytes bytes, std::chrono::milliseconds delay, bool close) {
  // Entries for a dropped link are discarded, and entries with no link wait in `waiting`. Either
  // way, only an entry actually queued counts in pendingWrites.
  if (link && !link->open) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++pendingWrites;
  }
  (link ? link->outgoing : waiting).push_back({std::move(bytes), delay, close});
  if (link) WriteNext(link);
}

void FakeSensor::Impl::WriteNext(LinkPtr const& link) {
  if (!link || link->writing || !link->open) return;
  // An empty queue is refilled from the stream only on the current link; older links go idle.
  if (link->outgoing.empty() && (link != Current() || !QueueStreamLines(*link))) return;
  auto& next = link->outgoing.front();
  link->writing = true;
  if (next.delay.count() > 0) {
    // The delay is cleared first, so when the timer fires the same entry is written without
    // waiting again. writing stays true meanwhile, so nothing else starts.
    link->gapTimer.expires_after(std::exchange(next.delay, std::chrono::milliseconds(0)));
    link->gapTimer.async_wait([this, link](std::error_code) {
      if (!link->open) return;
      link->writing = false;
      WriteNext(link);
    });
    return;
  }
  // A close entry shuts down both directions, counts as written, and drops the link without a
  // reset. DropLink discards whatever was queued after it.
  if (next.close) {
    std::error_code ignored;
    link->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    FinishWrite(*link);
    DropLink(link, false);
    return;
  }
  // The write result is not checked: the entry counts as finished either way.
  asio::async_write(link->socket, asio::buffer(next.bytes), [this, link](std::error_code, size_t) {
    if (!link->open) return;
    FinishWrite(*link);
    WriteNext(link);
  });
}

void FakeSensor::Impl::FinishWrite(Link& link) {
  link.writing = false;
  size_t const lines = link.outgoing.front().streamLines;
  // A stream batch adds to streamedLines only if it belongs to the current streamId. A batch from
  // an older stream is just removed.
  bool const current = link.outgoing.front().stream == streamId;
  link.outgoing.pop_front();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (lines == 0) {
      --pendingWrites;
    } else if (current) {
      streamedLines += lines;
    }
  }
  changed.notify_all();
}

bool FakeSensor::Impl::QueueStreamLines(Link& link) {
  if (!streaming) return false;
  Streaming& stream = *streaming;
  // Gives nothing when the stream has sent all its lines, or when it flows only while running and
  // the last state answer stopped it.
  if (stream.next >= stream.settings.lines || (stream.settings.onlyWhileRunning && !running)) return false;
  Bytes batch;
  size_t count = 0;
  if (stream.settings.linesPerSecond > 0) {
    auto const now = std::chrono::steady_clock::now();
    // Not yet due: the timer is armed and false returned, so WriteNext leaves the link idle until
    // the timer calls it.
    if (now < stream.due) {
      WakeStreamAt(stream.due);
      return false;
    }
    // Example: 200 lines per second gives 5 ms between lines.
    auto const interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / stream.settings.linesPerSecond));
    // Unless the rate is kept, a delay is not made up for with a burst.
    auto const earliest = stream.settings.keepRate ? now - STREAM_MAX_LAG : now;
    // With keepRate, due never falls more than 100 ms behind now: after a long pause at 5 ms a
    // line, about 20 lines go out back to back. Without it, due is at least now, so at most one
    // extra line follows at once before the rate resumes.
    stream.due = std::max(stream.due + interval, earliest);
    AppendStreamLine(batch);
    count = 1;
  } else {
    // The do-while adds at least one line, and stops once the batch passes 64 KiB, so a batch can
    // exceed that by one line.
    do {
      AppendStreamLine(batch);
      ++count;
    } while (batch.size() < STREAM_BATCH_BYTES && stream.next < stream.settings.lines);
  }
  // The line count and the stream id travel with the batch for FinishWrite.
  link.outgoing.push_back({std::move(batch), std::chrono::milliseconds(0), false, count, streamId});
  return true;
}

void FakeSensor::Impl::AppendStreamLine(Bytes& batch) {
  uint32_t counter = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Shares sendCounter with SendFrame, so stream lines and sent frames take counters from one
    // sequence.
    counter = sendCounter++;
  }
  // Framed in place: a fast stream must not spend its time copying lines around.
  PointCloudPayload const line = streaming->settings.Line(streaming->next++);
  // 32 bytes of header and footer per line. Capacity at least doubles, so appending many lines
  // stays amortized linear.
  size_t const needed = batch.size() + line.Size() + 32;
  if (needed > batch.capacity()) batch.reserve(std::max(needed, 2 * batch.capacity()));
  size_t const start = BeginFrame(batch, PointCloudStream::POINT_CLOUD, counter);
  line.AppendTo(batch);
  EndFrame(batch, start);
}

void FakeSensor::Impl::WakeStreamAt(std::chrono::steady_clock::time_point due) {
  if (streamTimerArmed) return;
  streamTimerArmed = true;
  streamTimer.expires_at(due);
  // Also on cancel: a stream replaced meanwhile may be due earlier.
  streamTimer.async_wait([this](std::error_code) {
    streamTimerArmed = false;
    // Returns at once when there is no link (Current gives null) or when the link is busy writing.
    WriteNext(Current());
  });
}

void FakeSensor::Impl::DropQueued(std::deque<Outgoing>& queue) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only non-stream entries were counted in pendingWrites.
    for (auto const& entry : queue) pendingWrites -= entry.streamLines == 0 ? 1 : 0;
  }
  queue.clear();
}

void FakeSensor::Impl::DropLink(LinkPtr link, bool reset) {
  // A second drop of the same link returns here.
  if (!link->open) return;
  link->open = false;
  bool const wasCurrent = link == Current();
  links.erase(std::find(links.begin(), links.end(), link));
  std::error_code ignored;
  // A linger of zero seconds makes close send a RST instead of a FIN.
  if (reset) link->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  link->socket.close(ignored);
  link->gapTimer.cancel();
  link->reading = false;
  link->writing = false;
  // Discarded entries leave pendingWrites, so WaitUntilSent does not wait on a dropped link.
  DropQueued(link->outgoing);
  changed.notify_all();
  // An older client, if any, is the current one now and gets the stream.
  if (wasCurrent) WriteNext(Current());
}

void FakeSensor::Impl::Reboot() {
  // A reboot while rebooting does nothing.
  if (rebooting) return;
  rebooting = true;
  running = false;
  std::error_code ignored;
  // Closing the acceptor aborts its pending accept; later completions are also filtered by
  // rebooting and by the epoch.
  acceptor.close(ignored);
  while (!links.empty()) DropLink(links.back(), false);
  DropQueued(waiting);
  {
    std::lock_guard<std::mutex> lock(mutex);
    sendCounter = 0;
  }
  // A stream that flows only while running is kept and starts again from its first line once a
  // client starts it; any other stream ends.
  if (streaming && streaming->settings.onlyWhileRunning) {
    streaming->next = 0;
  } else {
    streaming.reset();
  }
  if (options.onListeningChanged) options.onListeningChanged(false);
  // After rebootTime the sensor listens again on the same port.
  rebootTimer.expires_after(options.rebootTime);
  rebootTimer.async_wait([this](std::error_code error) {
    if (!error) ListenAgain();
  });
}

FakeSensor::FakeSensor() : FakeSensor(Options{}) {}

FakeSensor::FakeSensor(Options const& options) : impl(std::make_unique<Impl>(options)) {}

FakeSensor::~FakeSensor() = default;

uint16_t FakeSensor::Port() const { return impl->port; }

size_t FakeSensor::Connections() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->connections;
}

size_t FakeSensor::TurnedAway() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->turnedAway;
}

bool FakeSensor::WaitForConnections(size_t count, std::chrono::milliseconds timeout) const {
  // Counts connections admitted so far, not those still open.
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

// A frame with id 0x4000 or 0x4001 sets running to true or false and is answered with frame 0x5001
// or 0x5002, whose payload is one zero byte. Id 0x2009 reboots with no answer. Id 0x6000 is
// answered with frame 0x7000 carrying a status.
void FakeSensor::AnswerLikeASensor(uint32_t serialNumber) {
  // Responders run on the io thread, which owns the running state; they go with the Impl.
  Impl* const sensor = impl.get();
  auto const stateMessage = [sensor](uint32_t id, bool nowRunning) {
    return [sensor, id, nowRunning](Frame const&) {
      // The answer is queued before any line this lets through.
      sensor->running = nowRunning;
      return std::vector<Bytes>{BuildFrame(id, 0, {0})};
    };
  };
  SetResponder(0x4000, stateMessage(0x5001, true));
  SetResponder(0x4001, stateMessage(0x5002, false));
  SetResponder(0x2009, [sensor](Frame const&) {
    sensor->Reboot();
    return std::vector<Bytes>{};
  });
  SetResponder(0x6000, [sensor, serialNumber](Frame const&) {
    // Example: serial 0x01020304 while running gives 00 02 01 02 03 04 00.
    Bytes status{0, uint8_t(sensor->running ? 0x02 : 0x01)};
    for (int shift = 24; shift >= 0; shift -= 8) status.push_back(uint8_t(serialNumber >> shift));
    status.push_back(0);
    return std::vector<Bytes>{BuildFrame(0x7000, 0, status)};
  });
}

void FakeSensor::StartStreaming(PointCloudStream const& stream) {
  // Checked on the caller's thread, before anything changes on the io thread.
  stream.Check();
  impl->RunOnIoThread([&] {
    // The new stream is due at once. The cancel wakes a timer armed for the old stream, and its
    // handler calls WriteNext again.
    impl->streaming = Impl::Streaming{stream, 0, std::chrono::steady_clock::now()};
    ++impl->streamId;
    {
      std::lock_guard<std::mutex> lock(impl->mutex);
      // streamedLines starts again from 0 with each stream.
      impl->streamedLines = 0;
    }
    impl->streamTimer.cancel();
    impl->WriteNext(impl->Current());
  });
}

void FakeSensor::StopStreaming() {
  impl->RunOnIoThread([&] {
    impl->streaming.reset();
    // Batches already queued are still written and, since streamId is unchanged, still counted.
    impl->streamTimer.cancel();
  });
}

size_t FakeSensor::StreamedLines() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->streamedLines;
}

bool FakeSensor::WaitForStreamedLines(size_t count, std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->streamedLines >= count; });
}

void FakeSensor::Send(Bytes bytes) {
  // With no client connected, the bytes wait for the next connection.
  impl->RunOnIoThread([&] { impl->Queue(impl->Current(), std::move(bytes), std::chrono::milliseconds(0), false); });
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
    auto const link = impl->Current();
    size_t at = 0;
    for (size_t size : pieceSizes) {
      // Sizes past the end are cut. Example: 10 bytes with sizes {4, 3} queue 4 bytes at once, 3
      // after gap, and the remaining 3 after another gap.
      size = std::min(size, bytes.size() - at);
      impl->Queue(link, Bytes(bytes.begin() + at, bytes.begin() + at + size),
                  at == 0 ? std::chrono::milliseconds(0) : gap, false);
      at += size;
    }
    if (at < bytes.size()) impl->Queue(link, Bytes(bytes.begin() + at, bytes.end()), gap, false);
  });
}

bool FakeSensor::WaitUntilSent(std::chrono::milliseconds timeout) const {
  return impl->WaitFor(timeout, [&] { return impl->pendingWrites == 0; });
}

void FakeSensor::Close() {
  // Queued behind earlier writes, so those go out first. The caller then waits for the queue to
  // drain, except on the io thread, where that wait would block the thread doing the work.
  impl->RunOnIoThread([&] { impl->Queue(impl->Current(), {}, std::chrono::milliseconds(0), true); });
  if (!impl->OnIoThread()) WaitUntilSent();
}

void FakeSensor::Reset() {
  impl->RunOnIoThread([&] {
    // Drops the current link with a RST rather than a shutdown; with no client it does nothing.
    if (auto const link = impl->Current()) impl->DropLink(link, true);
  });
}

void FakeSensor::Stall() {
  // Takes effect for the next read start; a read already in flight still completes.
  impl->RunOnIoThread([&] { impl->stalled = true; });
}

void FakeSensor::Resume() {
  impl->RunOnIoThread([&] {
    impl->stalled = false;
    // A small receive buffer has served its purpose; let the backlog drain fast.
    for (auto const& link : impl->links) {
      std::error_code ignored;
      // 4 << 20 is 4 MiB.
      link->socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
      impl->StartRead(link);
    }
  });
}

}  // namespace pelno::test
