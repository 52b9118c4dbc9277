// The whole road: the fake sensor streams scan lines over loopback, through the
// receive ring, the parser, the handler list, the data handler's ring and its
// delivery thread, to the point-cloud callback of a sensor built by
// SensorFactory.
//
// Flat out (Road/ToCallback...): as fast as the socket takes them; once more
// with convertPointCloud in the callback, as the lidar node does.
//
// Paced (Road/Paced/...): at a fixed rate of lines a second, one write a line,
// as a sensor sends them; the SDK with a callback that only counts, and beside
// it a plain blocking recv() loop fed by a fake sensor of its own at the same
// rate, so each SDK figure reads as a multiple of what reading the socket costs.
//
// Every thread's CPU time, system calls, context switches and allocations over
// the measured lines are counters beside the throughput (threadProbe.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchSupport.h"
#include "threadProbe.h"
#include "pelno/sdk/pointCloud.h"
#include "pelno/sdk/sensor.h"
#include "pelno/sdk/sensorFactory.h"
#include "pelno_ros2/conversions.hpp"
#include "support/fakeSensor.h"
#include "support/pointCloudStream.h"

namespace {

using pelno::bench::ReportThreadCosts;
using pelno::bench::ThreadProbe;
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

// An alert the fake sensor sends so that the alert callback names the receive thread.
constexpr uint32_t POWER_ALERT = 0x500C;

// What one measurement of the SDK's road took.
struct SdkRoad {
  double lines = 0;
  double wallNs = 0;
};

// Streams `stream` from a fake sensor into a sensor from SensorFactory, waits
// for `warmUpLines`, then measures iterations of `batch` lines each reaching the
// callback (which also converts each line when `convert`), and puts both SDK
// threads' costs a line, what was lost and what was streamed into the counters.
SdkRoad MeasureSdk(benchmark::State& state, PointCloudStream stream, size_t warmUpLines, size_t batch, bool convert) {
  stream.onlyWhileRunning = true;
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
  ThreadProbe receiveThread;
  ThreadProbe deliveryThread;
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

  // The first lines grow the slots, warm the caches and bring the threads into their steady pattern.
  size_t target = warmUpLines;
  if (!delivered.WaitFor(target)) state.SkipWithError("no point clouds arrive");
  auto const receiveBegin = receiveThread.Read();
  auto const deliveryBegin = deliveryThread.Read();
  auto const wallBegin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    target += batch;
    if (!delivered.WaitFor(target)) {
      state.SkipWithError("point clouds stopped arriving");
      break;
    }
  }
  SdkRoad road;
  road.wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallBegin).count();
  auto const receiveEnd = receiveThread.Read();
  auto const deliveryEnd = deliveryThread.Read();
  road.lines = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  if (receiveBegin && receiveEnd && deliveryBegin && deliveryEnd && road.lines > 0) {
    ReportThreadCosts(state, "receive", *receiveBegin, *receiveEnd, road.wallNs, road.lines);
    ReportThreadCosts(state, "delivery", *deliveryBegin, *deliveryEnd, road.wallNs, road.lines);
    state.counters["sdk_us_per_line"] =
        (receiveEnd->cpuNs - receiveBegin->cpuNs + deliveryEnd->cpuNs - deliveryBegin->cpuNs) / road.lines / 1e3;
  }

  lidar->Stop(pelno::sdk::DEFAULT_STATE_CHANGE_TIMEOUT_MS);
  // Whatever was streamed is still on its way; anything short of it was dropped.
  size_t const streamed = sensor.StreamedLines();
  delivered.WaitFor(streamed);
  size_t const lost = streamed - std::min(streamed, delivered.Lines());
  if (delivered.Missed() > lost) state.SkipWithError("point clouds arrived out of order");
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["lines"] = static_cast<double>(streamed);
  state.SetBytesProcessed(static_cast<int64_t>(road.lines) * static_cast<int64_t>(stream.Line(0).Size()));
  pelno::bench::SetPointsProcessed(state, batch * stream.pointsPerLine);
  return road;
}

void Road(benchmark::State& state, bool convert) {
  PointCloudStream stream;
  stream.pointType = static_cast<uint8_t>(state.range(0));
  stream.pointsPerLine = static_cast<size_t>(state.range(1));
  stream.linesPerFrame = 128;
  MeasureSdk(state, stream, BATCH, BATCH, convert);
}

// A plain TCP client of the fake sensor; -1 when it cannot connect.
int ConnectToLoopback(uint16_t port) {
  int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) return socket;
  if (socket >= 0) ::close(socket);
  return -1;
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
  int const socket = ConnectToLoopback(sensor.Port());
  if (socket < 0) {
    state.SkipWithError("cannot connect to the fake sensor");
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

// --- paced ---

// A tenth of a second's lines an iteration; PELNO_BENCH_PACED_SECONDS (default 5) measured seconds a run.
constexpr int PACED_ITERATIONS_PER_SECOND = 10;
constexpr auto PACED_WARM_UP = std::chrono::seconds(1);

int64_t PacedIterations() {
  long seconds = 5;
  if (char const* text = std::getenv("PELNO_BENCH_PACED_SECONDS")) seconds = std::max(1L, std::atol(text));
  return seconds * PACED_ITERATIONS_PER_SECOND;
}

// Compact lines of range(0) points at range(1) lines a second, each line one write.
PointCloudStream PacedStream(benchmark::State const& state) {
  PointCloudStream stream;
  stream.pointType = PointCloudPayload::COMPACT;
  stream.pointsPerLine = static_cast<size_t>(state.range(0));
  stream.linesPerFrame = 64;
  stream.linesPerSecond = static_cast<double>(state.range(1));
  // A late wake-up of the fake sensor is made up for, as a sensor keeps its rate.
  stream.keepRate = true;
  return stream;
}

size_t PacedBatch(benchmark::State const& state) {
  return std::max<size_t>(1, static_cast<size_t>(state.range(1)) / PACED_ITERATIONS_PER_SECOND);
}

void SetPacedCounters(benchmark::State& state, double load, double lines, double wallNs) {
  state.counters["load"] = load;
  state.counters["measured_lines_per_s"] = lines / wallNs * 1e9;
}

// The SDK: a sensor from SensorFactory whose point-cloud callback only counts.
void PacedSdk(benchmark::State& state) {
  double const load = pelno::bench::OneMinuteLoad();
  PointCloudStream const stream = PacedStream(state);
  auto const warmUpLines = static_cast<size_t>(stream.linesPerSecond * PACED_WARM_UP.count());
  SdkRoad const road = MeasureSdk(state, stream, warmUpLines, PacedBatch(state), false);
  SetPacedCounters(state, load, road.lines, road.wallNs);
}

// Counts the bytes a plain reader takes off its socket, as whole lines.
class PlainReader {
 public:
  explicit PlainReader(size_t frameBytes) : frameBytes(frameBytes) {}

  void Add(size_t bytes) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received += bytes;
      wake = awaited != 0 && received / frameBytes >= awaited;
      if (wake) awaited = 0;
    }
    if (wake) changed.notify_all();
  }

  bool WaitFor(size_t lines) {
    std::unique_lock<std::mutex> lock(mutex);
    awaited = lines;
    return changed.wait_for(lock, WAIT_LIMIT, [&] { return received / frameBytes >= lines; });
  }

 private:
  size_t const frameBytes;
  std::mutex mutex;
  std::condition_variable changed;
  size_t received = 0;
  size_t awaited = 0;
};

// What reading the socket costs: one thread in a blocking recv() loop, fed by a
// fake sensor of its own at the same rate.
void PacedPlainLoop(benchmark::State& state) {
  double const load = pelno::bench::OneMinuteLoad();
  PointCloudStream const stream = PacedStream(state);
  size_t const batch = PacedBatch(state);
  size_t const frameBytes = stream.Line(0).Size() + 32;

  FakeSensor sensor;
  sensor.StartStreaming(stream);
  int const socket = ConnectToLoopback(sensor.Port());
  if (socket < 0) {
    state.SkipWithError("cannot connect to the fake sensor");
    return;
  }
  PlainReader reader(frameBytes);
  ThreadProbe loopThread;
  std::thread loop([&] {
    loopThread.Learn();
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
      ssize_t const n = ::recv(socket, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      reader.Add(static_cast<size_t>(n));
    }
  });

  size_t target = static_cast<size_t>(stream.linesPerSecond * PACED_WARM_UP.count());
  if (!reader.WaitFor(target)) state.SkipWithError("no lines arrive");
  auto const loopBegin = loopThread.Read();
  auto const wallBegin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    target += batch;
    if (!reader.WaitFor(target)) {
      state.SkipWithError("lines stopped arriving");
      break;
    }
  }
  double const wallNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wallBegin).count();
  auto const loopEnd = loopThread.Read();
  double const lines = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  if (loopBegin && loopEnd && lines > 0) ReportThreadCosts(state, "loop", *loopBegin, *loopEnd, wallNs, lines);
  SetPacedCounters(state, load, lines, wallNs);

  sensor.StopStreaming();
  // Ends the blocking recv.
  ::shutdown(socket, SHUT_RDWR);
  loop.join();
  ::close(socket);
  state.SetBytesProcessed(static_cast<int64_t>(lines) * static_cast<int64_t>(frameBytes - 32));
  pelno::bench::SetPointsProcessed(state, batch * stream.pointsPerLine);
}

// 2.6 million points a second in lines of 1,000 and of 4,000 points.
void Paces(benchmark::internal::Benchmark* b) {
  b->Args({1000, 2600})
      ->Args({4000, 650})
      ->ArgNames({"points", "lines_per_s"})
      ->Iterations(PacedIterations())
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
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
BENCHMARK(PacedPlainLoop)->Name("Road/Paced/PlainLoop")->Apply(Paces);
BENCHMARK(PacedSdk)->Name("Road/Paced/SDK")->Apply(Paces);
// Against a copy of one iteration's payload bytes of the middle shape.
constexpr size_t MIDDLE_SHAPE_BATCH_BYTES = BATCH * (265 + 26 * 4000);
[[maybe_unused]] bool const withMemcpy = pelno::bench::RegisterMemcpy("Road", MIDDLE_SHAPE_BATCH_BYTES);

}  // namespace
