#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "rclcpp/rclcpp.hpp"

// What the benchmarks' reader programs share: a channel for their answers, the
// signals the benchmark drives them with, and an executor spinning on a thread.
namespace pelno::bench {

// Answers go where standard output went; whatever else is printed there joins
// standard error, so that no log line gets between the benchmark and an answer.
// Null, with the reason printed, when that cannot be had.
inline FILE* TakeAnswerChannel(char const* program) {
  FILE* const answers = fdopen(dup(STDOUT_FILENO), "w");
  if (!answers || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror((std::string(program) + ": standard output").c_str());
    return nullptr;
  }
  return answers;
}

// SIGUSR1 asks for an answer, SIGINT and SIGTERM end the program. Blocked for this
// thread and every thread it starts afterwards, so that only AnswerUntilEnd sees them.
inline sigset_t BlockReaderSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// The frame of a reader program's main, with answers on standard output, the
// signals blocked and ROS 2 up: run(answers, signals) does the rest. Returns the
// program's exit status.
template <typename Run>
int ReaderMain(int argc, char** argv, char const* program, Run&& run) {
  FILE* const answers = TakeAnswerChannel(program);
  if (answers == nullptr) return 1;
  // Before any thread starts.
  sigset_t const signals = BlockReaderSignals();
  rclcpp::init(argc, argv, rclcpp::InitOptions(), rclcpp::SignalHandlerOptions::None);
  int status = 0;
  try {
    run(answers, signals);
  } catch (std::exception const& e) {
    std::cerr << program << ": " << e.what() << "\n";
    status = 1;
  }
  rclcpp::shutdown();
  std::fclose(answers);
  return status;
}

// Calls answer() at each SIGUSR1 until SIGINT or SIGTERM comes.
template <typename Answer>
void AnswerUntilEnd(sigset_t const& signals, Answer&& answer) {
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received != SIGUSR1) return;
    answer();
  }
}

// Spins an executor on a thread of its own until it is destroyed.
class Spinning {
 public:
  explicit Spinning(rclcpp::Executor& executor) : executor_(executor) {
    auto started = tid_.get_future();
    // Not spin(): a cancel that comes before spin() starts would be lost.
    thread_ = std::thread([this] {
      tid_.set_value(gettid());
      while (!stop_) executor_.spin_once(std::chrono::milliseconds(100));
    });
    if (started.wait_for(std::chrono::seconds(10)) == std::future_status::ready) threadId_ = started.get();
  }
  ~Spinning() {
    stop_ = true;
    executor_.cancel();
    thread_.join();
  }
  Spinning(Spinning const&) = delete;
  Spinning& operator=(Spinning const&) = delete;
  // The spinning thread's id, 0 when it was not known in time.
  pid_t ThreadId() const { return threadId_; }

 private:
  rclcpp::Executor& executor_;
  std::promise<pid_t> tid_;
  pid_t threadId_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pelno::bench
