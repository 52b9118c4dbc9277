// The whole road: the fake sensor streams scan lines over loopback as fast as
// the socket takes them, through the receive ring, the parser, the handler
// list, the data handler's ring and its delivery thread, to the point-cloud
// callback of a sensor built by SensorFactory; once more with convertPointCloud
// in the callback, as the lidar node does. The receive and the delivery
// thread's CPU time over the measured lines is reported beside the throughput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "benchSupport.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno/sdk/sensor.h"
#include "pelno/sdk/sensorFactory.h"
#include "pelno_ros2/conversions.hpp"
#include "support/fakeSensor.h"
#include "support/pointCloudStream.h"

namespace {

using pelno::test::FakeSensor;
using pelno::test::PointCloudPayload;
using pelno::test::PointCloudStream;

// Lines an iteration waits for.
constexpr size_t BATCH = 200;
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// Counts what reaches the callback, and the gaps in the stream's line numbers as
// a check that what is missing was dropped, not reordered.
class Delivered {
 public:
  explicit Delivered(PointCloudStream const& stream) : stream(stream) {}

  void Add(pelno::sdk::IPointCloud const& cloud) {
    size_t const index = stream.IndexOf(cloud.GetMetaData());
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (index > next) missed += index - next;
      next = index + 1;
      wake = ++lines == awaited;
    }
    // Only the awaited line wakes the benchmark thread: a wake-up per line would
    // cost the delivery thread a system call each time.
    if (wake) changed.notify_all();
  }

  // Waits, bounded, until `count` lines have arrived in all.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    awaited = count;
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return lines >= count; });
  }

  size_t Lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  size_t Missed() {
    std::lock_guard<std::mutex> lock(mutex);
    return missed;
  }

 private:
  PointCloudStream const stream;
  std::mutex mutex;
  std::condition_variable changed;
  size_t lines = 0;
  size_t awaited = 0;
  size_t next = 0;
  size_t missed = 0;
};

// The CPU time and the sleeps of one SDK thread, learned on that thread (inside
// a callback it runs) and read from the benchmark thread while it lives.
class ThreadUsage {
 public:
  struct Sample {
    double cpuNs = 0;
    double sleeps = 0;  // voluntary context switches: every wait that blocked
  };

  // On the thread to be measured; only the first call counts.
  void Learn() {
    if (known.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (known.load(std::memory_order_relaxed)) return;
    pthread_getcpuclockid(pthread_self(), &clock);
    tid = static_cast<long>(::syscall(SYS_gettid));
    known.store(true, std::memory_order_release);
    changed.notify_all();
  }

  bool WaitUntilKnown() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return known.load(); });
  }

  std::optional<Sample> Read() const {
    if (!known.load(std::memory_order_acquire)) return std::nullopt;
    Sample sample;
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return std::nullopt;
    sample.cpuNs = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:") {
        status >> sample.sleeps;
        break;
      }
    }
    return sample;
  }

 private:
  std::atomic<bool> known{false};
  mutable std::mutex mutex;
  std::condition_variable changed;
  clockid_t clock{};
  long tid = 0;
};

// Puts each thread's CPU time a line (µs), its share of the wall time and its
// sleeps a line into the benchmark's counters.
void ReportThreadUsage(benchmark::State& state, char const* name, ThreadUsage::Sample const& begin,
                       ThreadUsage::Sample const& end, double wallNs, double lines) {
  std::string const prefix(name);
  state.counters[prefix + "_us_per_line"] = (end.cpuNs - begin.cpuNs) / lines / 1e3;
  state.counters[prefix + "_busy"] = (end.cpuNs - begin.cpuNs) / wallNs;
  state.counters[prefix + "_sleeps_per_line"] = (end.sleeps - begin.sleeps) / lines;
}

// An alert the fake sensor sends so that the alert callback names the receive thread.
constexpr uint32_t POWER_ALERT = 0x500C;

void Road(benchmark::State& state, bool convert) {
  PointCloudStream stream;
  stream.pointType = static_cast<uint8_t>(state.range(0));
  stream.pointsPerLine = static_cast<size_t>(state.range(1));
  stream.linesPerFrame = 128;
  stream.onlyWhileRunning = true;
  size_t const payloadBytes = stream.Line(0).Size();

  FakeSensor sensor;
  sensor.AnswerLikeASensor();
  sensor.StartStreaming(stream);

  Delivered delivered(stream);
  std::string const frameId = "lidar";
  pelno::sdk::SensorFactory factory;
  // The factory's default ring unless PELNO_BENCH_POINT_CLOUD_SLOTS says otherwise.
  if (char const* slots = std::getenv("PELNO_BENCH_POINT_CLOUD_SLOTS")) {
    factory.SetPointCloudBufferSize(std::stoul(slots));
  }
  ThreadUsage receiveThread;
  ThreadUsage deliveryThread;
  factory.SetPointCloudCallback([&](std::unique_ptr<pelno::sdk::IPointCloud> cloud) {
    deliveryThread.Learn();
    delivered.Add(*cloud);
    if (convert) benchmark::DoNotOptimize(pelno_ros2::utils::convertPointCloud(std::move(cloud), frameId, 0));
  });
  factory.SetAlertCallback([&](pelno::sdk::Alert, std::optional<bool>) { receiveThread.Learn(); });
  std::shared_ptr<pelno::sdk::ISensor> lidar = factory.Build("127.0.0.1", sensor.Port());
  sensor.SendFrame(POWER_ALERT, {0x00, 0x00});
  if (!receiveThread.WaitUntilKnown()) state.SkipWithError("the alert did not arrive");
  lidar->Start(pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS);

  // The first lines grow the slots and warm the caches.
  size_t target = BATCH;
  if (!delivered.WaitFor(target)) state.SkipWithError("no point clouds arrive");
  auto const receiveBegin = receiveThread.Read();
  auto const deliveryBegin = deliveryThread.Read();
  auto const wallBegin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    target += BATCH;
    if (!delivered.WaitFor(target)) {
      state.SkipWithError("point clouds stopped arriving");
      break;
    }
  }
  double const wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallBegin).count();
  auto const receiveEnd = receiveThread.Read();
  auto const deliveryEnd = deliveryThread.Read();
  double const measuredLines = static_cast<double>(state.iterations() * BATCH);
  if (receiveBegin && receiveEnd && deliveryBegin && deliveryEnd && measuredLines > 0) {
    ReportThreadUsage(state, "receive", *receiveBegin, *receiveEnd, wallNs, measuredLines);
    ReportThreadUsage(state, "delivery", *deliveryBegin, *deliveryEnd, wallNs, measuredLines);
  }

  lidar->Stop(pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  // Whatever was streamed is still on its way; anything short of it was dropped.
  size_t const streamed = sensor.StreamedLines();
  delivered.WaitFor(streamed);
  size_t const lost = streamed - std::min(streamed, delivered.Lines());
  if (delivered.Missed() > lost) state.SkipWithError("point clouds arrived out of order");

  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * payloadBytes));
  pelno::bench::SetPointsProcessed(state, BATCH * stream.pointsPerLine);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lines"] = static_cast<double>(streamed);
}

// The fake sensor alone, into a socket that a plain loop empties: the most the
// fixture can feed the SDK.
void FakeSensorOnly(benchmark::State& state) {
  PointCloudStream stream;
  stream.pointType = static_cast<uint8_t>(state.range(0));
  stream.pointsPerLine = static_cast<size_t>(state.range(1));
  size_t const frameBytes = stream.Line(0).Size() + 32;
  FakeSensor sensor;
  sensor.StartStreaming(stream);
  int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sensor.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
    state.SkipWithError("cannot connect to the fake sensor");
    ::close(socket);
    return;
  }
  std::vector<uint8_t> buffer(4 << 20);
  size_t const batchBytes = BATCH * frameBytes;
  size_t received = 0;
  for (auto _ : state) {
    for (size_t target = received + batchBytes; received < target;) {
      ssize_t const n = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        state.SkipWithError("the fake sensor closed");
        break;
      }
      received += static_cast<size_t>(n);
    }
  }
  ::close(socket);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * (frameBytes - 32)));
  pelno::bench::SetPointsProcessed(state, BATCH * stream.pointsPerLine);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->Args({PointCloudPayload::COMPACT, 1000})
      ->Args({PointCloudPayload::COMPACT, 4000})
      ->Args({PointCloudPayload::EXTENDED, 4000})
      ->ArgNames({"type", "points"})
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(FakeSensorOnly)->Name("Road/FakeSensorOnly")->Apply(Shapes);
BENCHMARK_CAPTURE(Road, toCallback, false)->Name("Road/ToCallback")->Apply(Shapes);
BENCHMARK_CAPTURE(Road, convertPointCloud, true)->Name("Road/ToCallbackWithConversion")->Apply(Shapes);
// Against a copy of one iteration's payload bytes of the middle shape.
constexpr size_t MIDDLE_SHAPE_BATCH_BYTES = BATCH * (265 + 26 * 4000);
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Road", MIDDLE_SHAPE_BATCH_BYTES);

}  // namespace
