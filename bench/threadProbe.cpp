/*
 * Lets another thread sample one thread's CPU time, context switches, allocations and, when asked,
 * its system calls. Learn runs once on the measured thread and records its CPU clock, kernel
 * thread id, allocation counter and any perf counter descriptors. It then publishes them through
 * the atomic known flag and wakes WaitUntilKnown. Read checks that flag before touching any of
 * those fields. ReportThreadCosts turns a begin and an end sample into per-line benchmark
 * counters.
 */
#include "threadProbe.h"

#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "allocationCounter.h"

namespace pelno::bench {

namespace {

// Bounds WaitUntilKnown: if Learn has not run after 10 seconds, it returns false instead of
// blocking for good.
constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

// The id of a kernel tracepoint, e.g. "raw_syscalls/sys_enter"; -1 without tracefs.
long TracepointId(std::string const& name) {
  // Tries tracefs at its own mount first, then under debugfs; the first id that parses is used.
  for (char const* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::ifstream file(std::string(root) + name + "/id");
    long id = -1;
    if (file >> id) return id;
  }
  return -1;
}

// Counts the tracepoint's hits by one thread only; -1 where perf events are not allowed.
int OpenCounter(long tracepoint, long tid) {
  // A missing tracepoint yields -1 here, which ReadCounter later turns into an empty value.
  if (tracepoint < 0) return -1;
  perf_event_attr attr;
  // Zeroing leaves disabled at 0, so the counter counts from the moment it is opened.
  std::memset(&attr, 0, sizeof attr);
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = static_cast<uint64_t>(tracepoint);
  // pid is the thread id and cpu is -1, so only that thread is counted, on whichever CPU it runs.
  // The syscall returns -1 on refusal, for example under a strict perf_event_paranoid setting.
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

std::optional<double> ReadCounter(int fd) {
  if (fd < 0) return std::nullopt;
  uint64_t count = 0;
  // Without read_format, a read returns just the 64-bit count; a short or failed read gives empty.
  if (::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return std::nullopt;
  return static_cast<double>(count);
}

// Perf events on a thread cost it time at every system call and every context
// switch, more for a thread that switches more: CPU times are taken without them.
bool CountSyscalls() {
  char const* text = std::getenv("PELNO_BENCH_COUNT_SYSCALLS");
  // Only the exact text "1" turns counting on; "true" or "01" leave it off.
  return text != nullptr && std::string(text) == "1";
}

}  // namespace

ThreadProbe::~ThreadProbe() {
  // Both descriptors stay -1 unless counting was enabled and the open succeeded, so only opened
  // ones are closed.
  for (int fd : {syscallEvents, futexEvents}) {
    if (fd >= 0) ::close(fd);
  }
}

void ThreadProbe::Learn() {
  // Double-checked: the fast path takes no lock once Learn has run. The recheck under the mutex
  // stops two concurrent first calls from opening the counters twice.
  if (known.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (known.load(std::memory_order_relaxed)) return;
  // The clock, thread id and allocation counter all describe the calling thread, which is why
  // Learn must run on the thread being measured.
  pthread_getcpuclockid(pthread_self(), &clock);
  tid = static_cast<long>(::syscall(SYS_gettid));
  allocations = &AllocationsOfThisThread();
  if (CountSyscalls()) {
    syscallEvents = OpenCounter(TracepointId("raw_syscalls/sys_enter"), tid);
    futexEvents = OpenCounter(TracepointId("syscalls/sys_enter_futex"), tid);
  }
  // A release store after every field is written: a Read that sees true through its acquire load
  // sees those fields too.
  known.store(true, std::memory_order_release);
  changed.notify_all();
}

bool ThreadProbe::WaitUntilKnown() {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is rechecked after spurious wakeups; the result is false when the limit passes
  // first.
  return changed.wait_for(lock, WAIT_LIMIT, [&] { return known.load(); });
}

std::optional<ThreadSample> ThreadProbe::Read() const {
  if (!known.load(std::memory_order_acquire)) return std::nullopt;
  ThreadSample sample;
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return std::nullopt;
  // For example, 2 s and 500 ns give 2.0000005e9 ns.
  sample.cpuNs = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  // Reads token by token; after each of the two keys, the next token is read into its field. If
  // the file cannot be opened, both switch counts stay 0.
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") status >> sample.voluntarySwitches;
    if (key == "nonvoluntary_ctxt_switches:") status >> sample.involuntarySwitches;
  }
  sample.allocations = static_cast<double>(allocations->load(std::memory_order_relaxed));
  sample.syscalls = ReadCounter(syscallEvents);
  sample.futexCalls = ReadCounter(futexEvents);
  return sample;
}

void ReportThreadCosts(benchmark::State& state, std::string const& name, ThreadSample const& begin,
                       ThreadSample const& end, double wallNs, double lines) {
  // For example, 3e6 CPU ns over 1000 lines gives 3000 ns, reported as 3 us per line.
  auto perLine = [&](double from, double to) { return (to - from) / lines; };
  state.counters[name + "_us_per_line"] = perLine(begin.cpuNs, end.cpuNs) / 1e3;
  state.counters[name + "_busy"] = (end.cpuNs - begin.cpuNs) / wallNs;
  state.counters[name + "_sleeps_per_line"] = perLine(begin.voluntarySwitches, end.voluntarySwitches);
  state.counters[name + "_switches_per_line"] = perLine(begin.voluntarySwitches + begin.involuntarySwitches,
                                                        end.voluntarySwitches + end.involuntarySwitches);
  state.counters[name + "_allocs_per_line"] = perLine(begin.allocations, end.allocations);
  // Syscall counters are reported only when both samples carry them.
  if (begin.syscalls && end.syscalls) state.counters[name + "_syscalls_per_line"] = perLine(*begin.syscalls, *end.syscalls);
  if (begin.futexCalls && end.futexCalls) {
    state.counters[name + "_futex_per_line"] = perLine(*begin.futexCalls, *end.futexCalls);
  }
}

double OneMinuteLoad() {
  std::ifstream file("/proc/loadavg");
  double load = -1;
  file >> load;
  return load;
}

}  // namespace pelno::bench
