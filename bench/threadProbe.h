#pragma once

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

namespace pelno::bench {

// What one thread has cost so far, as counts that do not depend on the
// machine's load besides the CPU time that does.
struct ThreadSample {
  double cpuNs = 0;
  double voluntarySwitches = 0;    // waits that blocked
  double involuntarySwitches = 0;  // preemptions
  double allocations = 0;          // operator new calls (allocationCounter.h)
  // From the kernel's syscall tracepoints, with PELNO_BENCH_COUNT_SYSCALLS=1 (they
  // slow the thread down); empty otherwise or where perf events or tracefs are
  // not available.
  std::optional<double> syscalls;
  std::optional<double> futexCalls;
};

// One thread's counters, learned on that thread and read from any other while it lives.
class ThreadProbe {
 public:
  ThreadProbe() = default;
  ~ThreadProbe();
  ThreadProbe(ThreadProbe const&) = delete;
  ThreadProbe& operator=(ThreadProbe const&) = delete;

  // On the thread to be measured; only the first call counts.
  void Learn();
  // Waits, bounded, until Learn has run.
  bool WaitUntilKnown();
  std::optional<ThreadSample> Read() const;

 private:
  std::atomic<bool> known{false};
  mutable std::mutex mutex;
  std::condition_variable changed;
  clockid_t clock{};
  long tid = 0;
  std::atomic<uint64_t> const* allocations = nullptr;
  int syscallEvents = -1;
  int futexEvents = -1;
};

// Puts `name`_us_per_line, _busy, _syscalls_per_line, _futex_per_line,
// _switches_per_line (voluntary and involuntary), _sleeps_per_line (voluntary)
// and _allocs_per_line into the benchmark's counters.
void ReportThreadCosts(benchmark::State& state, std::string const& name, ThreadSample const& begin,
                       ThreadSample const& end, double wallNs, double lines);

// The 1-minute load average, for the record of each run.
double OneMinuteLoad();

}  // namespace pelno::bench
