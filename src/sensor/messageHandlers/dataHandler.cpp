#include "sensor/messageHandlers/dataHandler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "communication/messages.h"
#include "dataTypes/lazyPointCloud.h"
#include "utilities/bufferPool.h"
#include "utilities/circularBuffer.h"
#include "utilities/deferredJoins.h"
#include "utilities/lenientText.h"
#include "utilities/logging.h"

namespace pelno::sensor {

namespace msg = pelno::communication::messages;
using pelno::communication::QuorvantaMessage;

namespace {

constexpr auto DELIVERY_WAIT = std::chrono::milliseconds(100);
// While lines come more often than this, the delivery thread naps this long
// when it finds the ring empty, instead of having the receive thread wake it
// for every line: a line then waits at most this long (plus the time the
// kernel takes to wake a thread) before delivery starts. On the virtual
// machines measured a wake-up costs tens of microseconds of CPU, and the
// receive thread's part of it (the futex call and the interrupt to another
// CPU) as much as a third of the whole road; napping does without it and
// wakes the delivery thread at most once a nap whatever the line rate.
constexpr auto COALESCING_NAP = std::chrono::microseconds(800);
// Spare line buffers kept for the slots while point clouds hold theirs.
constexpr size_t SPARE_BUFFERS = 16;
constexpr auto REPORT_INTERVAL = std::chrono::milliseconds(10000);
// How often a held report looks at the clock, which tests may move by hand.
constexpr auto REPORT_POLL = std::chrono::milliseconds(100);

bool IsUnhandledDataMessage(uint32_t id) {
  return (id >= msg::DROPPED_DATA_FIRST && id <= msg::DROPPED_DATA_LAST) ||
         (id >= msg::DROPPED_EXTRA_DATA_FIRST && id <= msg::DROPPED_EXTRA_DATA_LAST);
}

}  // namespace

class DataHandler::Impl {
 public:
  Impl(unsigned long slots, Clock clock);
  ~Impl();

  void HandlePointCloudMessage(QuorvantaMessage const& message);
  // The delivery thread (inside the point-cloud callback) or the report thread
  // (inside the log callback).
  bool OnOwnThread();
  // Takes over its own ownership when the handler is released inside a callback
  // on one of its threads: that thread tears it down once the callback has returned.
  static void ReleaseOnOwnThread(std::unique_ptr<Impl> self);

  PointCloudCallback pointCloudCallback;

 private:
  // Receive thread, at a discard: the first after a quiet window is reported at
  // once, the rest when the window closes.
  void LogMissedPointClouds();
  // Called with reportMutex held; returns why the thread could not be started.
  std::optional<std::string> StartReportThreadOnce();
  // Reports what a window held back once it has closed, also while the delivery
  // thread is stuck in the callback, which is when rings overflow.
  void _RunReportThread();
  // Reports whatever is left (destructor).
  void ReportHeldDiscards();
  void ReportDiscards(uint64_t count);
  // On the thread the handler was released on, once its callback has returned.
  void FinishTeardownHere(std::thread& own);
  void _RunCustomerThread();
  // Returns at once when the ring holds a message, else after one bounded
  // sleep: a nap while lines are coming, otherwise until the writer wakes it.
  void WaitForMessages(bool linesComing);
  // Delivers what the ring holds; returns how many lines it took.
  size_t DeliverQueued();
  void _DeliverNext(std::vector<uint8_t>& slot);
  void _ReleaseSlot();

  // A ring of 0 slots cannot exist (its indices run modulo the slot count); one
  // slot holds nothing either, so both drop and count every point cloud.
  // Each slot holds one line's payload, in a buffer the writer takes from the
  // pool; the delivery thread hands it on to the point cloud, which gives it back.
  pelno::utilities::CircularBuffer<std::vector<uint8_t>> ring;
  std::shared_ptr<pelno::utilities::BufferPool> spareBuffers;
  std::thread deliveryThread;
  std::atomic<bool> stop{false};
  // Waited on with the ring's mutex, under which the delivery thread says it
  // sleeps and the writer moves the write index: the writer wakes it only then,
  // once, and no wake-up is lost between its look at the ring and its sleep.
  std::condition_variable messageQueued;
  bool deliveryWaiting = false;
  // The same for a nap, which the writer cuts short once the ring is half full.
  bool deliveryNapping = false;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> reported{0};
  Clock clock;
  // Guards the discard report: the receive thread counts, the report thread
  // reports what a window held back.
  std::mutex reportMutex;
  std::condition_variable reportHeld;
  uint64_t discardedSinceReport = 0;
  // Empty until the first report: no window is open.
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  bool reportStop = false;
  // Started by a discard that is held back, it ends once it has nothing held; most handlers never need it.
  std::thread reportThread;
  // Until the report thread has decided to end; a thread that has may still be running out.
  bool reportThreadActive = false;
  // Set by the thread the handler was released on, and read by that thread only.
  std::unique_ptr<Impl> selfOwned;
  std::atomic<std::thread::id> releasedOn{};
};

DataHandler::Impl::Impl(unsigned long slots, Clock clock)
    : ring(std::max<size_t>(slots, 1)),
      spareBuffers(std::make_shared<pelno::utilities::BufferPool>(SPARE_BUFFERS)),
      clock(std::move(clock)) {
  // Started last: the thread uses every member above.
  deliveryThread = std::thread(&Impl::_RunCustomerThread, this);
}

DataHandler::Impl::~Impl() {
  {
    // Under the ring's mutex, so the flag cannot slip in between the thread's look and its sleep.
    std::lock_guard<std::mutex> lock(ring.mutex);
    stop.exchange(true);
  }
  messageQueued.notify_all();
  PELNO_LOG(pelno::sdk::DEBUG, L"Waiting for the point-cloud delivery thread to finish.");
  if (deliveryThread.joinable()) deliveryThread.join();
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    reportStop = true;
  }
  reportHeld.notify_all();
  if (reportThread.joinable()) reportThread.join();
  ReportHeldDiscards();
  PELNO_LOG(pelno::sdk::INFO, L"Received " + std::to_wstring(received.load()) + L" point clouds in total.");
  PELNO_LOG(pelno::sdk::INFO, L"Reported " + std::to_wstring(reported.load()) + L" point clouds to the customer.");
}

// Receive thread: the payload's one copy out of the receive ring, into a slot
// buffer that keeps its capacity, so once the buffers have grown to the longest
// line nothing is allocated here.
void DataHandler::Impl::HandlePointCloudMessage(QuorvantaMessage const& message) {
  received.fetch_add(1, std::memory_order_relaxed);
  if (!pointCloudCallback) return;
  auto const [slot, writable] = ring.ContiguousWritableRun();
  if (writable == 0) {
    LogMissedPointClouds();
    return;
  }
  // The slot is invisible to the reader until the write index passes it. Its
  // buffer is the one last given back, so the copy lands in memory still in
  // the cache rather than in one used a whole ring ago.
  uint8_t const* const payload = message.GetPPayLoad();
  *slot = spareBuffers->Take();
  slot->assign(payload, payload + message.GetPayLoadSize());
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(ring.mutex);
    ring.writeIndex = (ring.writeIndex + 1) % ring.capacity;
    wake = std::exchange(deliveryWaiting, false);
    // A nap lasts longer than a small ring takes to fill at a high line rate: half
    // full, the rest of the ring is the time the delivery thread has to wake.
    size_t const queued = (ring.writeIndex + ring.capacity - ring.readIndex) % ring.capacity;
    if (deliveryNapping && 2 * queued >= ring.capacity - 1) {
      deliveryNapping = false;
      wake = true;
    }
  }
  // A delivery thread that is busy, or napping with room to spare, finds the line without a system call.
  if (wake) messageQueued.notify_one();
}

void DataHandler::Impl::LogMissedPointClouds() {
  uint64_t count = 0;
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    ++discardedSinceReport;
    auto const now = clock();
    if (lastReport && now - *lastReport <= REPORT_INTERVAL) {
      failure = StartReportThreadOnce();
    } else {
      count = std::exchange(discardedSinceReport, 0);
      lastReport = now;
    }
  }
  if (failure) {
    // The held discards are then reported by the next discard after the window, or at the end.
    PELNO_LOG(pelno::sdk::ERROR,
              L"Cannot start the discard report thread: " + pelno::utilities::WidenLeniently(*failure));
  }
  if (count != 0) ReportDiscards(count);
}

std::optional<std::string> DataHandler::Impl::StartReportThreadOnce() {
  if (reportThreadActive || reportStop) return std::nullopt;
  // One that ended: it only has to leave, touching nothing guarded by reportMutex.
  if (reportThread.joinable()) reportThread.join();
  try {
    reportThread = std::thread(&Impl::_RunReportThread, this);
  } catch (std::system_error const& e) {
    return std::string(e.what());
  }
  reportThreadActive = true;
  return std::nullopt;
}

void DataHandler::Impl::_RunReportThread() {
  std::unique_lock<std::mutex> lock(reportMutex);
  while (!reportStop) {
    if (discardedSinceReport == 0) break;
    auto const now = clock();
    if (lastReport && now - *lastReport <= REPORT_INTERVAL) {
      reportHeld.wait_for(lock, REPORT_POLL, [this] { return reportStop; });
      continue;
    }
    uint64_t const count = std::exchange(discardedSinceReport, 0);
    // A new window: discards that go on are still reported at most every 10 seconds.
    lastReport = now;
    lock.unlock();
    ReportDiscards(count);
    lock.lock();
  }
  // The next discard held back starts another.
  reportThreadActive = false;
  lock.unlock();
  if (releasedOn.load() == std::this_thread::get_id()) FinishTeardownHere(reportThread);
}

void DataHandler::Impl::ReportHeldDiscards() {
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(reportMutex);
    count = std::exchange(discardedSinceReport, 0);
  }
  if (count != 0) ReportDiscards(count);
}

void DataHandler::Impl::ReportDiscards(uint64_t count) {
  PELNO_LOG(pelno::sdk::WARNING, L"In the last 10 seconds " + std::to_wstring(count) +
                                     L" point clouds were discarded because the callback was busy.");
}

bool DataHandler::Impl::OnOwnThread() {
  auto const self = std::this_thread::get_id();
  if (deliveryThread.get_id() == self) return true;
  std::lock_guard<std::mutex> lock(reportMutex);
  return reportThread.get_id() == self;
}

void DataHandler::Impl::ReleaseOnOwnThread(std::unique_ptr<Impl> self) {
  Impl& impl = *self;
  impl.selfOwned = std::move(self);
  impl.releasedOn = std::this_thread::get_id();
  impl.stop.exchange(true);
  {
    std::lock_guard<std::mutex> lock(impl.reportMutex);
    impl.reportStop = true;
  }
}

void DataHandler::Impl::FinishTeardownHere(std::thread& own) {
  // Nobody else can join this thread, and nothing of this object is touched
  // once the owner below is gone; the destructor joins the other thread.
  pelno::utilities::DeferredJoins::Instance().Adopt(std::move(own));
  auto const self = std::move(selfOwned);
}

void DataHandler::Impl::_RunCustomerThread() {
  using SteadyClock = std::chrono::steady_clock;
  bool linesComing = false;
  SteadyClock::time_point lastFound{};
  while (!stop) {
    WaitForMessages(linesComing);
    size_t const delivered = DeliverQueued();
    // Lines count as coming while they arrive more often than a nap lasts: at a
    // lower rate a nap would mostly end with nothing to deliver, and waking for
    // each line costs less. A nap that finds nothing ends the napping.
    auto const now = SteadyClock::now();
    linesComing = delivered != 0 && now - lastFound < COALESCING_NAP * static_cast<long>(delivered);
    if (delivered != 0) lastFound = now;
  }
  if (releasedOn.load() == std::this_thread::get_id()) FinishTeardownHere(deliveryThread);
}

void DataHandler::Impl::WaitForMessages(bool linesComing) {
  std::unique_lock<std::mutex> lock(ring.mutex);
  auto const ready = [this] { return stop || ring.readIndex != ring.writeIndex; };
  if (ready()) return;
  if (linesComing) {
    // Lines wait for the end of the nap, unless they fill half the ring first; a stop ends it too.
    deliveryNapping = true;
    messageQueued.wait_for(lock, COALESCING_NAP, [this] { return stop || !deliveryNapping; });
    deliveryNapping = false;
    return;
  }
  deliveryWaiting = true;
  messageQueued.wait_for(lock, DELIVERY_WAIT, ready);
  deliveryWaiting = false;
}

size_t DataHandler::Impl::DeliverQueued() {
  // One look at the indices for all the lines queued now; each is released on its own.
  auto const [first, queued] = ring.ContiguousReadableRun();
  size_t delivered = 0;
  while (!stop && delivered < queued) {
    _DeliverNext(first[delivered]);
    ++delivered;
  }
  return delivered;
}

void DataHandler::Impl::_DeliverNext(std::vector<uint8_t>& slot) {
  // The line's bytes leave the slot without a copy, and the writer may reuse it at once.
  std::vector<uint8_t> payload = std::move(slot);
  _ReleaseSlot();
  try {
    // While the client keeps its point clouds no buffer comes back: the buffer
    // for the next line is made here, so that allocating is not the receive thread's work.
    if (spareBuffers->Empty()) {
      std::vector<uint8_t> spare;
      spare.reserve(payload.size());
      spareBuffers->Give(std::move(spare));
    }
    auto pointCloud = std::make_unique<pelno::data::LazyPointCloud>();
    pointCloud->ReturnBufferTo(spareBuffers);
    pointCloud->DeserializeTaking(payload);
    pointCloudCallback(std::move(pointCloud));
    reported.fetch_add(1, std::memory_order_relaxed);
  } catch (std::exception const& e) {
    PELNO_LOG(pelno::sdk::ERROR, L"Failed to process point clouds: " + pelno::utilities::WidenLeniently(e.what()));
  } catch (...) {
    // Anything else would end the process from this thread.
    PELNO_LOG(pelno::sdk::ERROR, L"Failed to process point clouds: unknown exception");
  }
  // A line that failed its checks keeps its buffer here.
  spareBuffers->Give(std::move(payload));
}

void DataHandler::Impl::_ReleaseSlot() {
  std::lock_guard<std::mutex> lock(ring.mutex);
  ring.readIndex = (ring.readIndex + 1) % ring.capacity;
}

DataHandler::DataHandler(unsigned long slots) : DataHandler(slots, Clock{}) {}

DataHandler::DataHandler(unsigned long slots, Clock clock)
    : impl(std::make_unique<Impl>(
          slots, clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); })) {}

DataHandler::~DataHandler() {
  if (impl && impl->OnOwnThread()) Impl::ReleaseOnOwnThread(std::move(impl));
}

void DataHandler::SetPointCloudCallback(PointCloudCallback callback) { impl->pointCloudCallback = std::move(callback); }

bool DataHandler::Handle(QuorvantaMessage& message) {
  uint32_t const id = message.GetMessageID();
  if (id == msg::POINT_CLOUD) {
    impl->HandlePointCloudMessage(message);
    return true;
  }
  if (IsUnhandledDataMessage(id)) {
    PELNO_LOG(pelno::sdk::DEBUG, L"Received unhandled data message: " + std::to_wstring(id));
    return true;
  }
  return false;
}

}  // namespace pelno::sensor
