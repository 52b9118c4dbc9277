#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "diagnostic_msgs/msg/diagnostic_status.hpp"
#include "node_supervision.hpp"
#include "pelno_ros2/parameters.hpp"
#include "rclcpp/logger.hpp"
#include "rclcpp/logging.hpp"

namespace pelno_ros2 {

// Why a client is let go.
enum class Release {
  Rebuild,   // the settings changed, or the node activates again
  Cleanup,   // the node is cleaned up: the device is left as it is
  Shutdown,  // the node ends
  Lost,      // its link failed, cutting short whatever the device was sending
};
// How long a device is given to stop before it is released.
inline std::chrono::milliseconds stopBound(Release why) {
  return why == Release::Rebuild ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(500);
}

// How a node's device is worked. Every call but `cancel` runs on the supervisor's
// own thread, one at a time; `cancel` comes from any thread.
struct DeviceOps {
  // Builds a client for the node's current settings, known to the node as `client`
  // (its callbacks report with it); throws on failure. No client is held meanwhile.
  // `quiet`: a reconnect attempt, whose repeated lines belong at DEBUG.
  std::function<void(uint64_t client, bool quiet)> build;
  // Lets the client go, `streaming` or not; a device that streams is asked to stop
  // first by a rebuild (within 2 s) and a shutdown (within 0.5 s), not after a loss
  // or by a cleanup. Never throws.
  std::function<void(Release why, bool streaming)> release;
  // Makes the device stream or stop; false when it already did. Throws on failure.
  std::function<bool(bool stream)> stream;
  // Asks the device for something it must answer, while it does not stream;
  // throws when it does not answer. Empty: the device is not probed.
  std::function<void()> probe;
  // Sends a reboot; throws on failure. Empty: the device cannot reboot.
  std::function<void()> reboot;
  // Ends the device wait in progress (a connect, a command) at once.
  std::function<void()> cancel;
  // A link found lost by the supervisor (silence, no answer, a failed command), or a
  // device back after an outage: for the node's diagnostics.
  std::function<void(const std::string& why)> lost;
  std::function<void(uint32_t attempts)> reconnected;
};

// How the node names its device in log lines and answers.
struct DeviceTexts {
  std::string device;        // "sensor": "Lost the sensor at <address>: <why>"
  std::string missing;       // the answer to a command without a client, "Sensor not initialized"
  std::string build_failed;  // ERROR "<build_failed>: <why>", "Failed to initialize sensor"
  // The address follows a build failure's reason: " (camera at 10.10.100.12)".
  bool address_after_failure = false;
};

// Timings of the liveness watch.
struct LivenessTimes {
  // While streaming: silence this long (or 10 data periods, if longer) is reported;
  // silence this long (or 30 data periods) is taken for a lost link once data had come.
  std::chrono::milliseconds silence_warning{1000};
  std::chrono::milliseconds silence_lost{3000};
  // While connected but not streaming: the device is asked this often (DeviceOps::probe
  // bounds its own wait).
  std::chrono::milliseconds probe_interval{3000};
  // After a reboot command, the device should drop its link this soon; else the node
  // drops it itself and connects again.
  std::chrono::milliseconds reboot_drop{5000};
};

// The worker of a node that owns its device client: it does every connect, command
// wait and release, seeks a lost or absent device with a growing pause, and watches
// that a connected device still answers, so that the executor never waits on the
// device. The node's face hands it requests (none of which waits) and reads its
// report; requests made while others wait are merged, the newest winning: a rebuild
// or a transition cancels a connect still in progress.
class DeviceSupervisor {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    Idle,          // no client wanted (unconfigured, or inactive before any build)
    Connecting,    // first build in progress
    Absent,        // never reached since activation; being sought
    Reconnecting,  // lost; being sought
    Rebooting,     // a reboot was sent; the link is expected to drop and come back
    Streaming,
    Stopped,  // connected, not streaming
  };
  struct Report {
    Phase phase = Phase::Idle;
    bool client = false;
    std::string failure;               // why the device was last not reached
    uint32_t attempts = 0;             // in the current outage
    std::optional<double> silent_for;  // seconds without data while streaming, once worth saying
  };
  enum class Command { Start, Stop, Reboot };
  using Reply = std::function<void(bool success, const std::string& message)>;

  static constexpr std::chrono::milliseconds PERIOD{100};

  DeviceSupervisor(rclcpp::Logger logger, DeviceTexts texts, std::function<std::string()> address, DeviceOps ops,
                   LivenessTimes times = LivenessTimes())
      : logger_(std::move(logger)),
        texts_(std::move(texts)),
        address_(std::move(address)),
        ops_(std::move(ops)),
        times_(times),
        thread_([this] { run(); }) {}

  ~DeviceSupervisor() { shutdown(std::chrono::milliseconds(0)); }
  DeviceSupervisor(const DeviceSupervisor&) = delete;
  DeviceSupervisor& operator=(const DeviceSupervisor&) = delete;

  // The node is active: the device is built if need be, sought while absent, and
  // streams unless the user stopped it since.
  void activate() {
    request([this] {
      // A client kept from before is built anew, as at the first activation.
      ++generation_;
      active_ = true;
      want_streaming_ = true;
      build_wanted_ = true;
      reconcile_ = true;
      activated_ = true;
    });
  }
  // Inactive: the device stops streaming; the client stays.
  void deactivate() {
    request([this] {
      active_ = false;
      want_streaming_ = false;
      reconcile_ = true;
    });
  }
  // The settings changed: a new client replaces the old one, which goes first.
  void rebuild() {
    request([this] {
      ++generation_;
      build_wanted_ = true;
      // As after an activation: the new client streams while the node is active.
      want_streaming_ = active_;
    });
  }
  // Cleanup: the client goes, without a stop.
  void release() {
    request([this] {
      active_ = false;
      build_wanted_ = false;
      ++generation_;
    });
  }
  // A service request, answered through `reply` on the worker once carried out.
  // Start and stop record what the user wants, which a reconnect restores.
  void command(Command command, Reply reply) {
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Without a client the answer needs no device: it is given at once, also while
      // a connect is in progress.
      now = !has_client_.load();
    }
    if (now) {
      reply(false, missingText());
      return;
    }
    request([&] { commands_.emplace_back(command, std::move(reply)); });
  }
  // A setting to apply to the client (while there is one), on the worker; a newer
  // one replaces one not yet applied.
  void apply(std::function<void()> setting) {
    request([&] { setting_ = std::move(setting); });
  }
  // Waits at most `bound` until the worker has carried out every request made so
  // far; false when it is still busy (a device that is slow to answer).
  bool settle(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t target = requested_;
    return done_.wait_for(lock, bound, [&] { return worked_ >= target || stopped_; });
  }
  Report report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }
  // The client the node's SDK callbacks may act for; 0 while none.
  uint64_t currentClient() const { return current_.load(std::memory_order_acquire); }

  enum class LinkLoss {
    Stale,     // a released client, or a loss already reported
    Expected,  // the device drops its link to reboot
    News,      // worth an ERROR
  };
  // From an SDK thread: the link of `client` is down; the worker releases it and
  // seeks the device again.
  LinkLoss linkLost(uint64_t client, const std::string& why) {
    LinkLoss loss = LinkLoss::Stale;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (client == 0 || client != current_.load() || lost_client_ == client) return loss;
      lost_client_ = client;
      lost_why_ = why;
      loss = expecting_drop_ ? LinkLoss::Expected : LinkLoss::News;
    }
    wake_.notify_all();
    return loss;
  }
  // From an SDK thread: data came from `client`.
  void dataArrived(uint64_t client) {
    if (client != current_.load(std::memory_order_relaxed)) return;
    data_count_.fetch_add(1, std::memory_order_relaxed);
    last_data_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Ends the worker: the client is stopped and released if that takes at most
  // `grace`; otherwise the wait in progress is cancelled. Joins the worker.
  void shutdown(std::chrono::milliseconds grace) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) return;
      active_ = false;
      build_wanted_ = false;
      closing_ = true;
      ++requested_;
    }
    wake_.notify_all();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait_for(lock, grace, [&] { return closed_; });
      stop_ = true;
    }
    wake_.notify_all();
    if (ops_.cancel) ops_.cancel();
    thread_.join();
  }

 private:
  using Requests = std::deque<std::pair<Command, Reply>>;

  template <typename Change>
  void request(Change&& change) {
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
      ++requested_;
      // The newest request wins over a connect still in progress.
      cancel = building_;
      cancelled_ = cancelled_ || building_;
    }
    wake_.notify_all();
    if (cancel && ops_.cancel) ops_.cancel();
  }

  std::string address() const { return address_ ? address_() : std::string(); }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      const uint64_t target = requested_;
      lock.unlock();
      step();
      lock.lock();
      worked_ = std::max(worked_, target);
      done_.notify_all();
      if (stop_) break;
      wake_.wait_for(lock, PERIOD,
                     [&] { return stop_ || requested_ != worked_ || (client_ != 0 && lost_client_ == client_); });
    }
    lock.unlock();
    dropClient(Release::Shutdown);
    lock.lock();
    stopped_ = true;
    closed_ = true;
    done_.notify_all();
  }

  // One pass over what is asked and what is seen; runs on the worker only.
  void step() {
    bool build_wanted = false;
    bool active = false;
    bool want_streaming = false;
    bool closing = false;
    bool reconcile = false;
    uint64_t generation = 0;
    std::optional<std::string> lost;
    Requests commands;
    std::function<void()> setting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      build_wanted = build_wanted_;
      active = active_;
      want_streaming = want_streaming_;
      closing = closing_;
      reconcile = reconcile_;
      reconcile_ = false;
      if (activated_) reached_ = client_ != 0;
      activated_ = false;
      generation = generation_;
      commands.swap(commands_);
      setting.swap(setting_);
      cancelled_ = false;
      if (client_ != 0 && lost_client_ == client_) lost = lost_why_;
    }
    const auto now = Clock::now();

    if (closing) {
      if (client_ != 0) dropClient(Release::Shutdown);
      answerAll(commands, false, missingText());
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      done_.notify_all();
      return;
    }
    // One client at a time: the old one goes before a new one connects; one let go
    // by a cleanup goes without a stop.
    if (client_ != 0 && generation != built_generation_) dropClient(build_wanted ? Release::Rebuild : Release::Cleanup);
    if (client_ == 0 && !build_wanted) {
      backoff_.end();
      outage_ = false;
      rebooting_.reset();
    }
    if (client_ != 0 && lost) {
      const bool expected = rebooting_.has_value();
      dropClient(Release::Lost);
      beginOutage(now, expected ? "rebooting" : *lost);
    }
    if (client_ != 0 && rebooting_ && now >= rebooting_->drop_by) {
      RCLCPP_INFO(logger_, "The %s at %s kept its link after the reboot command; connecting again",
                  texts_.device.c_str(), address().c_str());
      dropClient(Release::Lost);
      beginOutage(now, "rebooting");
    }

    if (client_ == 0 && build_wanted && (built_generation_ != generation || (!outage_ && !backoff_.pending()))) {
      firstBuild(generation, active, want_streaming);
    } else if (build_wanted && active && backoff_.due(now)) {
      // A client that connected but would not start is built anew as well.
      dropClient(Release::Lost);
      attempt(generation, want_streaming);
    } else if (client_ != 0 && reconcile) {
      std::string failure;
      const bool stream = active && want_streaming;
      if (!setStreaming(stream, &failure)) {
        RCLCPP_ERROR(logger_, "Failed to %s %s: %s", stream ? "start" : "stop", texts_.device.c_str(), failure.c_str());
      }
    }

    for (auto& [command, reply] : commands) carryOut(command, reply);
    if (setting && client_ != 0) setting();
    if (client_ != 0) watch(Clock::now());
    publishReport();
  }

  void firstBuild(uint64_t generation, bool active, bool want_streaming) {
    built_generation_ = generation;
    outage_ = false;
    backoff_.end();
    setPhase(Phase::Connecting);
    std::string failure;
    const bool built = buildClient(failure, false);
    if (built && !setStreaming(active && want_streaming, &failure)) {
      RCLCPP_ERROR(logger_, "%s: %s%s", texts_.build_failed.c_str(), failure.c_str(), where().c_str());
    }
    if (!built || !streamingAsWanted(active && want_streaming)) {
      last_failure_ = failure;
      if (active) {
        // Sought from now on, the first attempt soon.
        backoff_.begin(Clock::now());
      } else {
        // Built again at the next activation or change.
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation_ == generation) build_wanted_ = false;
      }
      return;
    }
    reached_ = true;
    last_failure_.clear();
  }

  void attempt(uint64_t generation, bool want_streaming) {
    built_generation_ = generation;
    const bool log = backoff_.attempt(Clock::now());
    if (log) {
      RCLCPP_INFO(logger_, "Reconnecting to %s at %s (attempt %u)", texts_.device.c_str(), address().c_str(),
                  backoff_.attempts());
    }
    std::string failure;
    bool ok = false;
    {
      // The SDK's and the build's own lines of a failing attempt go to DEBUG.
      utils::QuietSdkLogs quiet;
      ok = buildClient(failure, true) && setStreaming(want_streaming, &failure);
      if (!ok) RCLCPP_DEBUG(logger_, "%s: %s%s", texts_.build_failed.c_str(), failure.c_str(), where().c_str());
    }
    if (!ok) {
      if (client_ != 0) dropClient(Release::Lost);
      last_failure_ = failure;
      backoff_.failed(Clock::now());
      if (log) {
        RCLCPP_WARN(logger_, "The %s at %s is not reachable: %s; next attempt in %.1f s", texts_.device.c_str(),
                    address().c_str(), failure.c_str(), std::chrono::duration<double>(backoff_.delay()).count());
      }
      return;
    }
    const uint32_t attempts = backoff_.attempts();
    backoff_.end();
    outage_ = false;
    rebooting_.reset();
    reached_ = true;
    last_failure_.clear();
    RCLCPP_INFO(logger_, "Reconnected to %s at %s after %u attempt%s", texts_.device.c_str(), address().c_str(),
                attempts, attempts == 1 ? "" : "s");
    if (ops_.reconnected) ops_.reconnected(attempts);
  }

  bool buildClient(std::string& failure, bool quiet) {
    const uint64_t client = ++next_client_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cancelled_) {
        failure = "superseded by a newer request";
        return false;
      }
      building_ = true;
    }
    bool ok = false;
    try {
      current_.store(client, std::memory_order_release);
      ops_.build(client, quiet);
      ok = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    bool superseded = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      building_ = false;
      superseded = cancelled_;
    }
    if (ok && superseded) {
      // A cancel that came as the build ended may have closed the new link: it goes.
      client_ = client;
      has_client_ = true;
      dropClient(Release::Lost);
      ok = false;
      failure = "superseded by a newer request";
    }
    if (!ok) {
      current_.store(0, std::memory_order_release);
      if (quiet) {
        RCLCPP_DEBUG(logger_, "%s: %s%s", texts_.build_failed.c_str(), failure.c_str(), where().c_str());
      } else {
        RCLCPP_ERROR(logger_, "%s: %s%s", texts_.build_failed.c_str(), failure.c_str(), where().c_str());
      }
      return false;
    }
    client_ = client;
    has_client_ = true;
    streaming_ = false;
    last_probe_ = Clock::now();
    return true;
  }

  // Brings the streaming to what is wanted; false, with the reason, when it failed.
  bool setStreaming(bool stream, std::string* failure) {
    if (client_ == 0) return false;
    try {
      ops_.stream(stream);
      markStreaming(stream);
      return true;
    } catch (const std::exception& e) {
      markStreaming(false);
      *failure = e.what();
      return false;
    }
  }
  bool streamingAsWanted(bool stream) const { return client_ != 0 && streaming_ == stream; }

  void markStreaming(bool stream) {
    if (stream && !streaming_) {
      streaming_since_ = Clock::now();
      period_.reset();
      seen_count_ = data_count_.load(std::memory_order_relaxed);
      started_count_ = seen_count_;
      seen_at_ = streaming_since_;
      warned_silence_ = false;
    }
    if (!stream) last_probe_ = Clock::now();
    streaming_ = stream;
  }

  void carryOut(Command command, const Reply& reply) {
    if (client_ == 0) {
      reply(false, missingText());
      return;
    }
    const char* verb = command == Command::Start ? "start" : command == Command::Stop ? "stop" : "reboot";
    try {
      if (command == Command::Reboot) {
        if (!ops_.reboot) throw std::runtime_error("not supported");
        ops_.reboot();
        markStreaming(false);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          expecting_drop_ = true;
        }
        rebooting_ = Reboot{Clock::now() + times_.reboot_drop};
        reply(true, "");
        return;
      }
      const bool stream = command == Command::Start;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        want_streaming_ = stream;
      }
      const bool changed = ops_.stream(stream);
      markStreaming(stream);
      reply(true, changed ? "" : (stream ? "already running" : "already stopped"));
    } catch (const std::exception& e) {
      RCLCPP_ERROR(logger_, "Failed to %s %s: %s", verb, texts_.device.c_str(), e.what());
      reply(false, std::string("Failed to ") + verb + " " + texts_.device + ": " + e.what());
    }
  }

  // Liveness: data while streaming, answers while not.
  void watch(Clock::time_point now) {
    if (rebooting_) return;
    if (streaming_) {
      const uint64_t count = data_count_.load(std::memory_order_relaxed);
      if (count != seen_count_) {
        // The device's own data period, from what arrived since the last count.
        const auto lines = count - seen_count_;
        const auto per_line = (now - seen_at_) / static_cast<int64_t>(lines);
        if (now - seen_at_ >= std::chrono::milliseconds(200)) {
          period_ = period_ ? (*period_ * 3 + per_line) / 4 : per_line;
          seen_count_ = count;
          seen_at_ = now;
        }
        if (warned_silence_) {
          RCLCPP_INFO(logger_, "Data from the %s at %s flows again", texts_.device.c_str(), address().c_str());
          warned_silence_ = false;
        }
      }
      const auto silent = now - lastData();
      const auto warning = silenceWarning();
      // A device that never sent data since it started is said to be silent, not
      // taken for lost: it answered the start, and a new link would not change that.
      if (count != started_count_ && silent >= silenceLost()) {
        char text[64];
        std::snprintf(text, sizeof text, "no data for %.1f s", std::chrono::duration<double>(silent).count());
        loseLink(text);
      } else if (silent >= warning && !warned_silence_) {
        warned_silence_ = true;
        RCLCPP_WARN(logger_, "No data from the %s at %s for %.1f s", texts_.device.c_str(), address().c_str(),
                    std::chrono::duration<double>(silent).count());
      }
      return;
    }
    if (!ops_.probe || now - last_probe_ < times_.probe_interval) return;
    last_probe_ = now;
    try {
      ops_.probe();
    } catch (const std::exception& e) {
      loseLink(std::string("no answer to a status request: ") + e.what());
    }
  }

  Clock::time_point lastData() const {
    const Clock::time_point data{Clock::duration(last_data_.load(std::memory_order_relaxed))};
    return std::max(data, streaming_since_);
  }

  std::chrono::nanoseconds silenceLost() const {
    std::chrono::nanoseconds lost = times_.silence_lost;
    if (period_ && *period_ * 30 > lost) lost = *period_ * 30;
    return lost;
  }

  std::chrono::nanoseconds silenceWarning() const {
    std::chrono::nanoseconds warning = times_.silence_warning;
    if (period_ && *period_ * 10 > warning) warning = *period_ * 10;
    return warning;
  }

  // The supervisor found the link dead itself: said as the SDK's own loss is.
  void loseLink(const std::string& why) {
    RCLCPP_ERROR(logger_, "Lost the %s at %s: %s", texts_.device.c_str(), address().c_str(), why.c_str());
    if (ops_.lost) ops_.lost(why);
    dropClient(Release::Lost);
    beginOutage(Clock::now(), why);
  }

  void beginOutage(Clock::time_point now, const std::string& why) {
    last_failure_ = why;
    bool active = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active = active_;
    }
    if (active) {
      outage_ = true;
      backoff_.begin(now);
    }
  }

  void dropClient(Release why) {
    if (client_ == 0) return;
    current_.store(0, std::memory_order_release);
    has_client_ = false;
    ops_.release(why, streaming_);
    client_ = 0;
    streaming_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    expecting_drop_ = false;
  }

  void answerAll(Requests& commands, bool success, const std::string& message) {
    for (auto& [command, reply] : commands) reply(success, message);
    commands.clear();
  }

  const std::string& missingText() const { return texts_.missing; }
  std::string where() const {
    return texts_.address_after_failure ? " (" + texts_.device + " at " + address() + ")" : std::string();
  }

  void setPhase(Phase phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    report_.phase = phase;
  }

  void publishReport() {
    Report report;
    report.client = client_ != 0;
    report.failure = last_failure_;
    report.attempts = backoff_.pending() ? backoff_.attempts() : 0;
    if (rebooting_) {
      report.phase = Phase::Rebooting;
    } else if (outage_ || backoff_.pending()) {
      report.phase = reached_ ? Phase::Reconnecting : Phase::Absent;
    } else if (client_ != 0) {
      report.phase = streaming_ ? Phase::Streaming : Phase::Stopped;
      if (streaming_) {
        const auto silent = Clock::now() - lastData();
        if (silent >= silenceWarning()) report.silent_for = std::chrono::duration<double>(silent).count();
      }
    } else {
      report.phase = Phase::Idle;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = std::move(report);
  }

  struct Reboot {
    Clock::time_point drop_by;
  };

  const rclcpp::Logger logger_;
  const DeviceTexts texts_;
  const std::function<std::string()> address_;
  const DeviceOps ops_;
  const LivenessTimes times_;

  // Guarded by mutex_: the requests, the report and the flags SDK threads set.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  bool active_ = false;
  bool want_streaming_ = false;
  bool build_wanted_ = false;
  bool reconcile_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool stop_ = false;
  bool stopped_ = false;
  bool building_ = false;
  bool cancelled_ = false;
  bool expecting_drop_ = false;
  bool activated_ = false;
  uint64_t generation_ = 0;
  uint64_t requested_ = 0;
  uint64_t worked_ = 0;
  uint64_t lost_client_ = 0;
  std::string lost_why_;
  Requests commands_;
  std::function<void()> setting_;
  Report report_;

  std::atomic<uint64_t> current_{0};
  std::atomic<bool> has_client_{false};
  std::atomic<uint64_t> data_count_{0};
  std::atomic<Clock::rep> last_data_{0};

  // The worker's own.
  uint64_t next_client_ = 0;
  uint64_t client_ = 0;
  uint64_t built_generation_ = 0;
  bool streaming_ = false;
  bool outage_ = false;
  bool reached_ = false;
  bool warned_silence_ = false;
  std::string last_failure_;
  ReconnectBackoff backoff_;
  std::optional<Reboot> rebooting_;
  Clock::time_point streaming_since_{};
  Clock::time_point last_probe_{};
  Clock::time_point seen_at_{};
  uint64_t seen_count_ = 0;
  uint64_t started_count_ = 0;
  std::optional<std::chrono::nanoseconds> period_;

  std::thread thread_;  // last: starts once everything above is set
};

// A device that streams is asked to stop before a rebuild or a shutdown lets it go,
// within the time the reason allows; a failure is only said.
template <typename Device>
void stopBeforeRelease(Device& device, Release why, bool streaming, const rclcpp::Logger& logger, const char* name) {
  if (!streaming || (why != Release::Rebuild && why != Release::Shutdown)) return;
  try {
    if (why == Release::Rebuild) RCLCPP_INFO(logger, "Stopping %s for reinitialization...", name);
    device.Stop(static_cast<unsigned long>(stopBound(why).count()));
  } catch (const std::exception& e) {
    RCLCPP_WARN(logger, "Failed to stop %s before releasing it: %s", name, e.what());
  }
}

// The health status's level and message for what the supervisor reports: `absent`
// ("no sensor") while the device was never reached, `silent` ("no data") while it
// streams without sending anything.
struct HealthText {
  uint8_t level;
  std::string message;
};
inline HealthText healthOf(const DeviceSupervisor::Report& report, const char* absent, const char* silent) {
  using diagnostic_msgs::msg::DiagnosticStatus;
  using Phase = DeviceSupervisor::Phase;
  const auto why = [&report](std::string text) {
    if (!report.failure.empty()) text += ": " + report.failure;
    return text;
  };
  switch (report.phase) {
    case Phase::Streaming:
      if (report.silent_for) {
        char text[64];
        std::snprintf(text, sizeof text, "%s for %.0f s", silent, *report.silent_for);
        return {DiagnosticStatus::WARN, text};
      }
      return {DiagnosticStatus::OK, "streaming"};
    case Phase::Stopped: return {DiagnosticStatus::OK, "stopped"};
    case Phase::Rebooting: return {DiagnosticStatus::WARN, "rebooting"};
    case Phase::Connecting: return {DiagnosticStatus::WARN, "connecting"};
    case Phase::Reconnecting: return {DiagnosticStatus::ERROR, why("reconnecting")};
    case Phase::Absent:
    case Phase::Idle: break;
  }
  return {DiagnosticStatus::ERROR, why(absent)};
}

}  // namespace pelno_ros2
