#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "communication/quorvantaMessage.h"
#include "communication/quorvantaParser.h"
#include "sensor/handlerList.h"
#include "sensor/messageHandlers/dataHandler.h"
#include "support/logCapture.h"
#include "support/frameBuilder.h"
#include "support/linkProbes.h"
#include "support/pointCloudPayload.h"
#include "support/ringWriter.h"
#include "support/scriptedDispatcher.h"
#include "utilities/deferredJoins.h"
#include "utilities/sanitizers.h"

// Counts allocations made by the thread that turns counting on, to show that
// queueing a point cloud into a grown slot allocates nothing.
namespace {
thread_local bool countAllocations = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using pelno::communication::QuorvantaMessage;
using pelno::sdk::IPointCloud;
using pelno::sensor::DataHandler;
using pelno::test::LogCapture;
using pelno::test::MakeFrame;
using pelno::test::PointCloudColumns;
using pelno::test::PointCloudPayload;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t POINT_CLOUD = 0x1000;
constexpr auto LONG_WAIT = 10s;

std::vector<uint8_t> Payload(uint32_t frameNumber, size_t points = 4, uint8_t pointType = PointCloudPayload::COMPACT) {
  PointCloudPayload payload;
  payload.pointType = pointType;
  payload.metaData.frameNumber = frameNumber;
  payload.columns = PointCloudColumns::Sequence(points, frameNumber);
  return payload.Build();
}

QuorvantaMessage PointCloudFrame(uint32_t frameNumber, size_t points = 4,
                                 uint8_t pointType = PointCloudPayload::COMPACT) {
  return MakeFrame(POINT_CLOUD, Payload(frameNumber, points, pointType));
}

// Steady time that only moves when a test moves it.
class FakeClock {
 public:
  DataHandler::Clock Source() {
    return [this] { return start + std::chrono::milliseconds(offsetMs.load()); };
  }
  void SetMs(long long ms) { offsetMs = ms; }

 private:
  std::chrono::steady_clock::time_point const start = std::chrono::steady_clock::now();
  std::atomic<long long> offsetMs{0};
};

// The client's callback: records the frame number of every point cloud and can
// hold the delivery thread inside its first call until opened.
class Client {
 public:
  explicit Client(bool holdFirst = false) : held(holdFirst) {}

  DataHandler::PointCloudCallback Callback() {
    return [this](std::unique_ptr<IPointCloud> pointCloud) {
      std::unique_lock<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
      changed.wait_for(lock, LONG_WAIT, [this] { return !held; });
      if (onCall) onCall(calls);
      frames.push_back(pointCloud->GetMetaData().frameNumber);
      changed.notify_all();
    };
  }

  // Runs inside the callback with the call's number (1 for the first), before it records.
  void OnCall(std::function<void(int)> action) { onCall = std::move(action); }

  bool WaitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, LONG_WAIT, [&] { return calls >= n; });
  }
  bool WaitForFrames(size_t n, std::chrono::milliseconds timeout = LONG_WAIT) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return frames.size() >= n; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
  std::vector<uint32_t> Frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  size_t FrameCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }

 private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool held;
  int calls = 0;
  std::function<void(int)> onCall;
  std::vector<uint32_t> frames;
};

std::vector<uint32_t> Range(uint32_t first, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t i = first; i < end; ++i) out.push_back(i);
  return out;
}

class DataHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG); }

  // A two-slot handler whose callback is stuck in its first point cloud and whose
  // one ring slot is taken: every further point cloud is discarded.
  static void HoldTheCallbackAndFillTheRing(DataHandler& handler, Client& client) {
    handler.SetPointCloudCallback(client.Callback());
    QuorvantaMessage first = PointCloudFrame(0);
    handler.Handle(first);
    ASSERT_TRUE(client.WaitForCalls(1));
    QuorvantaMessage queued = PointCloudFrame(1);
    handler.Handle(queued);
  }

  // The two totals the handler logs when it is destroyed, in order.
  void ExpectTotals(uint64_t received, uint64_t reported) {
    std::vector<std::wstring> totals;
    for (auto const& line : capture.Lines()) {
      if (line.severity == pelno::sdk::INFO &&
          (line.message.rfind(L"Received ", 0) == 0 || line.message.rfind(L"Reported ", 0) == 0)) {
        totals.push_back(line.message);
      }
    }
    EXPECT_EQ(totals, (std::vector<std::wstring>{
                          L"Received " + std::to_wstring(received) + L" point clouds in total.",
                          L"Reported " + std::to_wstring(reported) + L" point clouds to the customer."}));
  }

  LogCapture capture;
};

TEST_F(DataHandlerTest, TakesPointCloudAndOtherDataMessagesOnly) {
  struct Case {
    uint32_t id;
    bool taken;
    bool loggedAsUnhandled;
  };
  Case const cases[] = {
      {0x1000, true, false},  {0x1001, true, true},   {0x1005, true, true},   {0x1008, true, true},
      {0x1068, true, true},   {0x106B, true, true},   {0x1009, false, false}, {0x1067, false, false},
      {0x106C, false, false}, {0x0FFF, false, false}, {0x7000, false, false},
  };
  DataHandler handler(4);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.id);
    capture.Clear();
    QuorvantaMessage frame = MakeFrame(c.id);
    EXPECT_EQ(handler.Handle(frame), c.taken);
    std::wstring const line = L"Received unhandled data message: " + std::to_wstring(c.id);
    EXPECT_EQ(capture.Count(pelno::sdk::DEBUG, line), c.loggedAsUnhandled ? 1u : 0u);
  }
}

TEST_F(DataHandlerTest, RingOf112HoldsOneInDeliveryPlus111AndDiscardsTheNext) {
  FakeClock clock;
  Client client(true);
  auto handler = std::make_unique<DataHandler>(112, clock.Source());
  handler->SetPointCloudCallback(client.Callback());

  QuorvantaMessage first = PointCloudFrame(0);
  ASSERT_TRUE(handler->Handle(first));
  ASSERT_TRUE(client.WaitForCalls(1));
  for (uint32_t n = 1; n <= 111; ++n) {
    QuorvantaMessage frame = PointCloudFrame(n);
    handler->Handle(frame);
  }
  QuorvantaMessage overflow = PointCloudFrame(112);
  handler->Handle(overflow);
  EXPECT_EQ(capture.Count(pelno::sdk::WARNING,
                          L"In the last 10 seconds 1 point clouds were discarded because the callback was busy."),
            1u);

  client.Open();
  ASSERT_TRUE(client.WaitForFrames(112));
  handler.reset();
  EXPECT_EQ(client.Frames(), Range(0, 112));
  ExpectTotals(113, 112);
}

std::wstring Discarded(uint64_t count) {
  return L"In the last 10 seconds " + std::to_wstring(count) +
         L" point clouds were discarded because the callback was busy.";
}

// 0 slots cannot form a ring; it behaves like 1, which holds nothing. Every
// discard is reported: the first after a quiet window at once, those within
// the window when it closes (the delivery thread sees the clock move), and
// what is left at destruction, before the totals.
TEST_F(DataHandlerTest, WithoutRoomEveryDiscardIsReportedAtOnceOrWhenItsWindowCloses) {
  for (unsigned long slots : {0ul, 1ul}) {
    SCOPED_TRACE(slots);
    capture.Clear();
    FakeClock clock;
    Client client;
    auto warnings = [&] { return capture.Count(pelno::sdk::WARNING, L"discarded"); };
    {
      DataHandler handler(slots, clock.Source());
      handler.SetPointCloudCallback(client.Callback());
      auto discardAt = [&](long long ms) {
        clock.SetMs(ms);
        QuorvantaMessage frame = PointCloudFrame(static_cast<uint32_t>(ms));
        EXPECT_TRUE(handler.Handle(frame));
      };
      // Within the first 10 seconds.
      discardAt(5000);
      EXPECT_EQ(capture.Count(pelno::sdk::WARNING, Discarded(1)), 1u);
      // Exactly 10 s after the report is not yet more than 10 s: held back.
      discardAt(12000);
      discardAt(15000);
      EXPECT_EQ(warnings(), 1u);
      clock.SetMs(15001);
      EXPECT_TRUE(capture.WaitFor(Discarded(2), LONG_WAIT));
      // After a quiet window the next discard is reported at once again.
      discardAt(25002);
      EXPECT_EQ(capture.Count(pelno::sdk::WARNING, Discarded(1)), 2u);
      EXPECT_EQ(warnings(), 3u);
      discardAt(26000);
      EXPECT_EQ(warnings(), 3u);
    }
    EXPECT_EQ(capture.Count(pelno::sdk::WARNING, Discarded(1)), 3u);
    EXPECT_EQ(warnings(), 4u);
    EXPECT_EQ(client.FrameCount(), 0u);
    ExpectTotals(5, 0);
    // The last report comes before the totals.
    auto const lines = capture.Lines();
    auto const total = std::find_if(lines.begin(), lines.end(),
                                    [](auto const& line) { return line.message.rfind(L"Received ", 0) == 0; });
    ASSERT_NE(total, lines.end());
    EXPECT_EQ(std::count_if(total, lines.end(), [](auto const& line) { return line.severity == pelno::sdk::WARNING; }),
              0);
  }
}

// Rings overflow when the callback is stuck, and that is when the held report
// matters: it goes out when its window closes although the delivery thread is
// held inside the callback and no further point cloud arrives.
TEST_F(DataHandlerTest, HeldDiscardReportGoesOutWhileTheCallbackIsStuck) {
  FakeClock clock;
  Client client(true);
  {
    DataHandler handler(2, clock.Source());
    ASSERT_NO_FATAL_FAILURE(HoldTheCallbackAndFillTheRing(handler, client));
    for (long long ms : {0, 1000, 2000}) {
      clock.SetMs(ms);
      QuorvantaMessage frame = PointCloudFrame(static_cast<uint32_t>(2 + ms));
      handler.Handle(frame);
    }
    EXPECT_EQ(capture.Count(pelno::sdk::WARNING, Discarded(1)), 1u);
    EXPECT_EQ(capture.Count(pelno::sdk::WARNING, Discarded(2)), 0u);
    clock.SetMs(10001);
    EXPECT_TRUE(capture.WaitFor(Discarded(2), LONG_WAIT));
    EXPECT_EQ(client.FrameCount(), 0u) << "the report must not have waited for the callback";
    client.Open();
    ASSERT_TRUE(client.WaitForFrames(2));
  }
  EXPECT_EQ(capture.Count(pelno::sdk::WARNING, L"discarded"), 2u);
  ExpectTotals(5, 2);
}

// The report thread runs only while a report is held: it ends once the held
// report has gone out, and the next window's held discards start it again, as
// nothing else reports them while the callback stays stuck.
TEST_F(DataHandlerTest, EveryLaterWindowsHeldDiscardsAlsoGoOutAndTheReportThreadEndsInBetween) {
  FakeClock clock;
  Client client(true);
  {
    DataHandler handler(2, clock.Source());
    ASSERT_NO_FATAL_FAILURE(HoldTheCallbackAndFillTheRing(handler, client));
    size_t const withoutReportThread = pelno::test::ThreadCount();
    uint32_t number = 2;
    auto const discardAt = [&](long long ms) {
      clock.SetMs(ms);
      QuorvantaMessage frame = PointCloudFrame(number++);
      handler.Handle(frame);
    };
    for (long long ms : {0, 1000, 2000}) discardAt(ms);
    EXPECT_EQ(pelno::test::ThreadCount(), withoutReportThread + 1);
    clock.SetMs(10001);
    ASSERT_TRUE(capture.WaitFor(Discarded(2), LONG_WAIT));
    EXPECT_TRUE(pelno::test::WaitUntil([&] { return pelno::test::ThreadCount() == withoutReportThread; }))
        << "the report thread stayed with nothing held";
    for (long long ms : {11000, 12000, 13000}) discardAt(ms);
    clock.SetMs(20002);
    EXPECT_TRUE(capture.WaitFor(Discarded(3), LONG_WAIT)) << "the second window's report never went out";
    EXPECT_TRUE(pelno::test::WaitUntil([&] { return pelno::test::ThreadCount() == withoutReportThread; }));
    client.Open();
    ASSERT_TRUE(client.WaitForFrames(2));
  }
  ExpectTotals(8, 2);
}

// The held report runs the client's log callback on a thread of the handler's;
// a client that lets go of the handler there must not make it join that thread.
TEST_F(DataHandlerTest, ReleasedInsideTheLogCallbackOfAHeldReportItIsTornDownOnceTheCallbackReturns) {
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  FakeClock clock;
  Client client;
  auto owner = std::make_shared<DataHandler>(1, clock.Source());
  owner->SetPointCloudCallback(client.Callback());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::wstring> lines;
  size_t linesWhenReleased = 0;
  pelno::sdk::SetLogCallBack([&](pelno::sdk::Severity const&, std::wstring const& message) {
    std::shared_ptr<DataHandler> last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(message);
      if (message == Discarded(2)) {
        std::swap(last, owner);
        linesWhenReleased = lines.size();
      }
    }
    last.reset();
    changed.notify_all();
  });
  DataHandler* const handler = owner.get();
  for (long long ms : {0, 1000, 2000}) {
    clock.SetMs(ms);
    QuorvantaMessage frame = PointCloudFrame(static_cast<uint32_t>(ms));
    handler->Handle(frame);
  }
  clock.SetMs(10001);
  std::wstring const lastLine = L"Reported 0 point clouds to the customer.";
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return !lines.empty() && lines.back() == lastLine; }));
  EXPECT_EQ(owner, nullptr);
  // The totals come once the callback that released the handler is done with it.
  EXPECT_EQ(std::vector<std::wstring>(lines.begin() + static_cast<long>(linesWhenReleased), lines.end()),
            (std::vector<std::wstring>{L"Received 3 point clouds in total.", lastLine}));
  lock.unlock();
  pelno::utilities::DeferredJoins::Instance().JoinAll();
  // Before the state the callback uses goes.
  pelno::sdk::SetLogCallBack(nullptr);
}

// Discards that go on are reported at most once per window, and every one is counted in some report.
TEST_F(DataHandlerTest, DiscardsThatGoOnAreReportedOncePerWindowAndAddUpToAllDiscards) {
  FakeClock clock;
  Client client;
  uint64_t constexpr DISCARDS = 40;
  {
    DataHandler handler(1, clock.Source());
    handler.SetPointCloudCallback(client.Callback());
    for (uint64_t n = 0; n < DISCARDS; ++n) {
      // One a second: four windows, the first opened by the very first discard.
      clock.SetMs(static_cast<long long>(n) * 1000);
      QuorvantaMessage frame = PointCloudFrame(static_cast<uint32_t>(n));
      handler.Handle(frame);
    }
  }
  uint64_t sum = 0;
  size_t reports = 0;
  for (auto const& line : capture.Lines()) {
    if (line.severity != pelno::sdk::WARNING) continue;
    unsigned long long count = 0;
    ASSERT_EQ(std::swscanf(line.message.c_str(), L"In the last 10 seconds %llu point clouds", &count), 1)
        << std::string(line.message.begin(), line.message.end());
    sum += count;
    ++reports;
  }
  EXPECT_EQ(sum, DISCARDS);
  // At 0 s, then once per 10 s window (by the delivery thread or the next discard), and the rest at destruction.
  EXPECT_GE(reports, 4u);
  EXPECT_LE(reports, 5u);
  ExpectTotals(DISCARDS, 0);
}

TEST_F(DataHandlerTest, FailedDeliveryIsLoggedOnceAndTheNextPointCloudIsDelivered) {
  struct Case {
    char const* name;
    std::function<void(std::vector<uint8_t>&)> breakPayload;
    std::function<void(int)> failFirstCall;
    std::wstring error;
  };
  Case const cases[] = {
      {"MetadataVersion15", [](std::vector<uint8_t>& p) { p[3] = 15; }, nullptr,
       L"Failed to process point clouds: Incorrect metadata version number"},
      {"EmptyPayload", [](std::vector<uint8_t>& p) { p.clear(); }, nullptr,
       L"Failed to process point clouds: The provided data was empty."},
      {"CallbackThrows", nullptr,
       [](int call) {
         if (call == 1) throw std::runtime_error("client \xff failed");
       },
       L"Failed to process point clouds: client \uFFFD failed"},
      {"CallbackThrowsNonStandard", nullptr,
       [](int call) {
         if (call == 1) throw 42;
       },
       L"Failed to process point clouds: unknown exception"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    capture.Clear();
    Client client;
    if (c.failFirstCall) client.OnCall(c.failFirstCall);
    {
      DataHandler handler(8);
      handler.SetPointCloudCallback(client.Callback());
      std::vector<uint8_t> bad = Payload(1);
      if (c.breakPayload) c.breakPayload(bad);
      QuorvantaMessage failing = MakeFrame(POINT_CLOUD, bad);
      QuorvantaMessage good = PointCloudFrame(2);
      handler.Handle(failing);
      handler.Handle(good);
      ASSERT_TRUE(client.WaitForFrames(1));
    }
    EXPECT_EQ(client.Frames(), std::vector<uint32_t>{2});
    EXPECT_EQ(capture.Count(pelno::sdk::ERROR, L"Failed to process point clouds"), 1u);
    EXPECT_EQ(capture.Count(pelno::sdk::ERROR, c.error), 1u);
    ExpectTotals(2, 1);
  }
}

TEST_F(DataHandlerTest, DestructionDeliversNoneOfTheQueuedPointClouds) {
  Client client(true);
  auto handler = std::make_unique<DataHandler>(112);
  handler->SetPointCloudCallback(client.Callback());
  QuorvantaMessage first = PointCloudFrame(0);
  handler->Handle(first);
  ASSERT_TRUE(client.WaitForCalls(1));
  for (uint32_t n = 1; n <= 10; ++n) {
    QuorvantaMessage frame = PointCloudFrame(n);
    handler->Handle(frame);
  }
  std::thread destroyer([&] { handler.reset(); });
  // Logged once the stop is requested: from then on the delivery in progress is the last.
  bool const stopping = capture.WaitFor(L"Waiting for the point-cloud delivery thread to finish.", LONG_WAIT);
  client.Open();
  destroyer.join();
  ASSERT_TRUE(stopping);
  EXPECT_EQ(client.Frames(), std::vector<uint32_t>{0});
  ExpectTotals(11, 1);
}

// The client lets go of the sensor, and with it of the handler, inside its
// callback: the delivery thread cannot join itself, so it finishes the teardown
// once the callback has returned and leaves the join to the next owner.
TEST_F(DataHandlerTest, ReleasedInsideItsCallbackItIsTornDownOnceTheCallbackReturns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool handled = false;
  auto owner = std::make_shared<DataHandler>(8);
  std::vector<std::wstring> seenInside;
  owner->SetPointCloudCallback([&](std::unique_ptr<IPointCloud>) {
    std::shared_ptr<DataHandler> last;
    {
      // The handler list holds the handler while Handle runs, so the callback can
      // let go of the last reference only once Handle has returned.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, LONG_WAIT, [&] { return handled; });
      std::swap(last, owner);
    }
    last.reset();
    for (auto const& line : capture.Lines()) seenInside.push_back(line.message);
  });
  DataHandler* const handler = owner.get();
  QuorvantaMessage frame = PointCloudFrame(0);
  handler->Handle(frame);
  {
    std::lock_guard<std::mutex> lock(mutex);
    handled = true;
  }
  changed.notify_all();

  ASSERT_TRUE(capture.WaitFor(L"Reported 1 point clouds to the customer.", LONG_WAIT));
  pelno::utilities::DeferredJoins::Instance().JoinAll();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(owner, nullptr);
  }
  // Nothing was torn down while the callback still ran.
  for (auto const& line : seenInside) EXPECT_EQ(line.find(L"point clouds in total."), std::wstring::npos);
  ExpectTotals(1, 1);
}

TEST_F(DataHandlerTest, SlotsThatHaveGrownAreReusedWithoutAllocating) {
  constexpr unsigned long SLOTS = 4;
  Client client;
  DataHandler handler(SLOTS);
  handler.SetPointCloudCallback(client.Callback());
  std::vector<QuorvantaMessage> frames;
  for (uint32_t n = 0; n < 4 * SLOTS; ++n) {
    frames.push_back(n % 2 == 0 ? PointCloudFrame(n, 2000, PointCloudPayload::EXTENDED) : PointCloudFrame(n, 3));
  }
  std::vector<size_t> perMessage;
  for (size_t n = 0; n < frames.size(); ++n) {
    allocations = 0;
    countAllocations = true;
    handler.Handle(frames[n]);
    countAllocations = false;
    perMessage.push_back(allocations);
    // One at a time, so each message takes the next slot and none is discarded.
    ASSERT_TRUE(client.WaitForFrames(n + 1));
  }
  // The first round grows the slots that get the large frames; after that every slot keeps its storage.
  EXPECT_GT(perMessage[0], 0u);
  EXPECT_EQ(std::vector<size_t>(perMessage.begin() + 2 * SLOTS, perMessage.end()), std::vector<size_t>(2 * SLOTS, 0));
  EXPECT_EQ(client.Frames(), Range(0, 4 * SLOTS));
}

// The receive thread's whole share of a point cloud from the handler list on: at
// the default severity, once the slots have grown, a message costs no allocation.
TEST_F(DataHandlerTest, DispatchThroughTheHandlerListAllocatesNothingOnceSlotsHaveGrown) {
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  constexpr unsigned long SLOTS = 4;
  Client client;
  auto handler = std::make_shared<DataHandler>(SLOTS);
  handler->SetPointCloudCallback(client.Callback());
  pelno::sensor::HandlerList handlers;
  handlers.RegisterHandler(handler);
  QuorvantaMessage frame = PointCloudFrame(7, 1000);
  std::vector<size_t> perMessage;
  for (size_t n = 0; n < 3 * SLOTS; ++n) {
    allocations = 0;
    countAllocations = true;
    handlers.HandleMessage(frame);
    countAllocations = false;
    perMessage.push_back(allocations);
    ASSERT_TRUE(client.WaitForFrames(n + 1));
  }
  EXPECT_EQ(std::vector<size_t>(perMessage.begin() + SLOTS, perMessage.end()), std::vector<size_t>(2 * SLOTS, 0));
}

// A line's whole way once warmed up: parser, handler list and data handler on
// the receive thread, the point cloud on the delivery thread. Neither thread
// allocates for it: the parser lends the frame's bytes in the ring, the slot
// takes a buffer that a point cloud gave back, and the point cloud takes the
// slot's buffer and its own memory from those of dropped point clouds.
TEST_F(DataHandlerTest, OnceWarmNeitherThreadAllocatesForALine) {
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  constexpr size_t LINES = 48;
  constexpr size_t WARM = 8;
  std::array<size_t, LINES> deliveryAllocations{};
  std::mutex mutex;
  std::condition_variable changed;
  size_t delivered = 0;
  auto handler = std::make_shared<DataHandler>(4);
  handler->SetPointCloudCallback([&](std::unique_ptr<IPointCloud> cloud) {
    // Since the previous call: that point cloud's end and this one's making.
    size_t const made = allocations;
    allocations = 0;
    countAllocations = true;
    std::lock_guard<std::mutex> lock(mutex);
    deliveryAllocations[delivered++] = made;
    changed.notify_all();
    cloud.reset();
  });
  pelno::sensor::HandlerList handlers;
  handlers.RegisterHandler(handler);
  pelno::communication::QuorvantaParser parser([&](QuorvantaMessage& message) { handlers.HandleMessage(message); });
  pelno::utilities::CircularBuffer<uint8_t> receiveRing(1 << 20, 1 << 20);

  std::vector<size_t> receiveAllocations;
  for (uint32_t n = 0; n < LINES; ++n) {
    auto const frame = pelno::test::BuildFrame(POINT_CLOUD, n, Payload(n, n % 2 == 0 ? 1000 : 500));
    ASSERT_EQ(pelno::test::WriteToRing(receiveRing, frame.data(), frame.size()), frame.size());
    allocations = 0;
    countAllocations = true;
    parser.Parse(receiveRing);
    countAllocations = false;
    receiveAllocations.push_back(allocations);
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return delivered == n + 1; }));
  }
  EXPECT_EQ(std::vector<size_t>(receiveAllocations.begin() + WARM, receiveAllocations.end()),
            std::vector<size_t>(LINES - WARM, 0));
#if defined(PELNO_ADDRESS_SANITIZER)
  // Under AddressSanitizer the memory of dropped point clouds is not reused: it would hide a use after free.
  constexpr size_t POINT_CLOUD_BLOCK = 1;
#else
  constexpr size_t POINT_CLOUD_BLOCK = 0;
#endif
  EXPECT_EQ(std::vector<size_t>(deliveryAllocations.begin() + WARM, deliveryAllocations.end()),
            std::vector<size_t>(LINES - WARM, POINT_CLOUD_BLOCK));
}

// Point clouds hold the slots' buffers and give them back when dropped, also
// when the client keeps them after the handler is gone.
TEST_F(DataHandlerTest, PointCloudsKeptPastTheHandlerStayIntact) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<IPointCloud>> kept;
  {
    DataHandler handler(4);
    handler.SetPointCloudCallback([&](std::unique_ptr<IPointCloud> cloud) {
      std::lock_guard<std::mutex> lock(mutex);
      kept.push_back(std::move(cloud));
      changed.notify_all();
    });
    for (uint32_t n = 0; n < 6; ++n) {
      QuorvantaMessage frame = PointCloudFrame(n, 20 + n);
      handler.Handle(frame);
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return kept.size() == n + 1; }));
    }
  }
  for (uint32_t n = 0; n < kept.size(); ++n) {
    EXPECT_EQ(kept[n]->Serialize(), Payload(n, 20 + n));
    EXPECT_EQ(kept[n]->GetXMm(), PointCloudColumns::Sequence(20 + n, n).xMm);
  }
  kept.clear();
}

// Voluntary context switches of a thread of this process, from /proc.
uint64_t Sleeps(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  uint64_t count = 0;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") status >> count;
  }
  return count;
}

// Lines that come more often than every 800 µs are not each woken for: the
// delivery thread naps instead and finds them when the nap ends. That bound on
// the wait is what the README gives (about 1 ms more than a woken thread); a line
// that found the thread napping must not wait for its 100 ms sleep. Paced as a
// sensor sends (2,600 and 10,000 lines a second), the time from Handle to the
// callback is spread over the nap: its median and 75th percentile stay under 1 ms
// with room for a busy machine's scheduling (the line printed gives the spread; the
// README's figures come from it), and the thread sleeps far less often than once a line.
TEST_F(DataHandlerTest, LinesComingFasterThanANapWaitAtMost1MsWithoutAWakeUpEach) {
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  using SteadyClock = std::chrono::steady_clock;
#if defined(PELNO_THREAD_SANITIZER)
  // Delivering a line under the sanitizer takes much of the interval at the higher rate.
  std::vector<int> const rates{2600};
#else
  std::vector<int> const rates{2600, 10000};
#endif
  for (int const linesPerSecond : rates) {
    SCOPED_TRACE(std::to_string(linesPerSecond) + " lines/s");
    // Half a second of lines.
    uint32_t const lines = static_cast<uint32_t>(linesPerSecond / 2);
    auto const interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / linesPerSecond;
    std::vector<QuorvantaMessage> frames;
    for (uint32_t n = 0; n < lines; ++n) frames.push_back(PointCloudFrame(n, 100));
    std::vector<SteadyClock::time_point> handed(lines);
    std::vector<std::optional<SteadyClock::duration>> waited(lines);
    std::atomic<long> deliveryThread{0};
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t delivered = 0;
    DataHandler handler(112);
    handler.SetPointCloudCallback([&](std::unique_ptr<IPointCloud> cloud) {
      auto const now = SteadyClock::now();
      uint32_t const n = cloud->GetMetaData().frameNumber;
      if (deliveryThread == 0) deliveryThread = static_cast<long>(::syscall(SYS_gettid));
      std::lock_guard<std::mutex> lock(mutex);
      waited[n] = now - handed[n];
      ++delivered;
      changed.notify_all();
    });
    uint64_t sleepsAtStart = 0;
    auto next = SteadyClock::now();
    for (uint32_t n = 0; n < lines; ++n) {
      // A tenth of the lines first, to reach the pattern of a running stream.
      if (n == lines / 10) sleepsAtStart = Sleeps(deliveryThread);
      std::this_thread::sleep_until(next);
      handed[n] = SteadyClock::now();
      // No burst to catch up after this thread was held up: a sensor keeps its pace.
      next = std::max(next + interval, handed[n]);
      handler.Handle(frames[n]);
    }
    std::vector<SteadyClock::duration> sorted;
    {
      // Lines lost on a busy machine (the ring full while the thread was not scheduled) are not waited for.
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, 2s, [&] { return delivered == lines; });
      EXPECT_EQ(delivered, lines);
      for (size_t n = lines / 10; n < lines; ++n) {
        if (waited[n]) sorted.push_back(*waited[n]);
      }
    }
    uint64_t const sleeps = Sleeps(deliveryThread) - sleepsAtStart;
    ASSERT_FALSE(sorted.empty());
    std::sort(sorted.begin(), sorted.end());
    auto const us = [](SteadyClock::duration d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    auto const percentile = [&](size_t p) { return sorted[sorted.size() * p / 100]; };
    std::cout << "Handle to callback at " << linesPerSecond << " lines/s: median " << us(percentile(50))
              << " µs, 90th percentile " << us(percentile(90)) << " µs, 99th percentile " << us(percentile(99))
              << " µs, longest " << us(sorted.back()) << " µs; delivery thread slept " << sleeps << " times for "
              << sorted.size() << " lines, " << lines - lines / 10 - sorted.size() << " lost\n";
    EXPECT_LE(percentile(50), std::chrono::milliseconds(1));
    EXPECT_LE(percentile(75), std::chrono::milliseconds(1));
    EXPECT_LT(sleeps, sorted.size() * 3 / 4);
  }
}

// A nap (800 µs) outlasts a small ring at a high line rate: lines were discarded
// although the callback had nothing to do (a third of them with 2 slots at 2,600
// lines a second, a seventh with 8 slots at 10,000), in every run. Lines that fill
// half the ring end the nap, so an idle callback loses no more than a thread woken
// for every line would: none while it is scheduled in time, but on a busy machine
// that thread, too, is now and then held up for longer than a small ring lasts
// (with no nap at all, and the test suite running beside it on 8 threads, 1 to 8 %
// of a run's lines were lost on this machine, and under AddressSanitizer in a full
// parallel run up to 9 %). What the nap lost it lost in every run; so a case passes
// when one of five runs loses less than the nap did: a sixth with 2 slots, a tenth
// with 8.
TEST_F(DataHandlerTest, AnIdleCallbackLosesNoLineToTheNapWhateverTheRingSize) {
#if defined(PELNO_THREAD_SANITIZER)
  GTEST_SKIP() << "under ThreadSanitizer delivering a line takes much of a line's interval: the sanitizer is measured";
#endif
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  using SteadyClock = std::chrono::steady_clock;
  struct Case {
    unsigned long slots;
    int linesPerSecond;
    uint32_t lossDivisor;  // a case fails when a run loses more than lines / lossDivisor in every run
  };
  // A quarter of a second of lines; returns how many were delivered, checking their order.
  auto const deliveredOfAStream = [](Case const& c, uint32_t lines) {
    std::vector<QuorvantaMessage> frames;
    for (uint32_t n = 0; n < lines; ++n) frames.push_back(PointCloudFrame(n, 100));
    Client client;
    {
      DataHandler handler(c.slots);
      handler.SetPointCloudCallback(client.Callback());
      auto const interval = std::chrono::nanoseconds(std::chrono::seconds(1)) / c.linesPerSecond;
      auto next = SteadyClock::now();
      for (auto& frame : frames) {
        std::this_thread::sleep_until(next);
        // A sensor does not catch up in a burst after this thread was held up; no ring of 2 would take one.
        next = std::max(next + interval, SteadyClock::now());
        handler.Handle(frame);
      }
      // Every line that was not discarded has been delivered once the handler is gone.
    }
    std::vector<uint32_t> const delivered = client.Frames();
    EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end()));
    return static_cast<uint32_t>(delivered.size());
  };
  for (Case const c : {Case{2, 2600, 6}, Case{8, 2600, 10}, Case{8, 10000, 10}}) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots, " + std::to_string(c.linesPerSecond) + " lines/s");
    uint32_t const lines = static_cast<uint32_t>(c.linesPerSecond / 4);
    uint32_t const allowed = lines / c.lossDivisor;
    std::vector<uint32_t> delivered;
    while (delivered.size() < 5 && (delivered.empty() || lines - delivered.back() > allowed)) {
      delivered.push_back(deliveredOfAStream(c, lines));
    }
    EXPECT_LE(lines - delivered.back(), allowed)
        << "delivered of " << lines << " lines: " << ::testing::PrintToString(delivered);
  }
}

// The writer wakes the delivery thread only when it sleeps. A message that
// found it asleep and did not wake it would wait out the thread's 100 ms
// fallback: fifty of them in a row would take five seconds.
TEST_F(DataHandlerTest, EachPointCloudWakesASleepingDeliveryThread) {
  constexpr uint32_t COUNT = 50;
  Client client;
  DataHandler handler(8);
  handler.SetPointCloudCallback(client.Callback());
  auto const begin = std::chrono::steady_clock::now();
  for (uint32_t n = 0; n < COUNT; ++n) {
    QuorvantaMessage frame = PointCloudFrame(n);
    handler.Handle(frame);
    ASSERT_TRUE(client.WaitForFrames(n + 1));
  }
  auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  EXPECT_LT(elapsed.count(), (COUNT * 100ms / 2).count());
  EXPECT_EQ(client.Frames(), Range(0, COUNT));
}

TEST_F(DataHandlerTest, ManyPointCloudsAtSpeedAllArriveInOrderWhileTheCallbackKeepsUp) {
  pelno::sdk::SetLogSeverity(pelno::sdk::INFO);
  constexpr uint32_t COUNT = 10000;
  // Fewer in flight than the ring holds: the callback keeps up, so nothing may be lost.
  constexpr size_t IN_FLIGHT = 64;
  Client client;
  {
    DataHandler handler(112);
    handler.SetPointCloudCallback(client.Callback());
    for (uint32_t n = 0; n < COUNT; ++n) {
      if (n >= IN_FLIGHT) {
        ASSERT_TRUE(client.WaitForFrames(n - IN_FLIGHT + 1));
      }
      QuorvantaMessage frame = PointCloudFrame(n, 1 + n % 16);
      handler.Handle(frame);
    }
    ASSERT_TRUE(client.WaitForFrames(COUNT));
  }
  EXPECT_EQ(client.Frames(), Range(0, COUNT));
  EXPECT_EQ(capture.Count(pelno::sdk::WARNING, L"discarded"), 0u);
  ExpectTotals(COUNT, COUNT);
}

}  // namespace
