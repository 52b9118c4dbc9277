#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pelno/sdk/logging.h"

namespace pelno::test {

// Records every SDK log line that reaches the client callback (INFO and more
// severe by default; call SetLogSeverity(DEBUG) to see DEBUG lines too).
class LogCapture {
 public:
  struct Line {
    pelno::sdk::Severity severity;
    std::wstring message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(LogCapture const&) = delete;
  LogCapture& operator=(LogCapture const&) = delete;

  std::vector<Line> Lines() const;
  // Number of captured lines whose message contains the text (and has the severity, if given).
  std::size_t Count(std::wstring const& text) const;
  std::size_t Count(pelno::sdk::Severity severity, std::wstring const& text) const;
  bool Contains(std::wstring const& text) const { return Count(text) > 0; }
  // Waits until a line containing the text has arrived, at most for the timeout.
  bool WaitFor(std::wstring const& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void Clear();

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Line> lines;
};

// Waits, bounded, until the predicate holds; polls so it works for any state.
bool WaitUntil(std::function<bool()> const& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pelno::test
