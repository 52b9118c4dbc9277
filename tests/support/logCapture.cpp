/*
 * Captures SDK log lines for tests. The constructor installs a callback that appends each line
 * under the mutex and wakes waiters. Lines, Count, WaitFor and Clear read or change the same
 * vector under that mutex. The destructor removes the callback, so it cannot reach a destroyed
 * capture. WaitUntil is a separate polling wait for any condition.
 */
#include "support/logCapture.h"

#include <thread>

namespace pelno::test {

LogCapture::LogCapture() {
  pelno::sdk::SetLogCallBack([this](pelno::sdk::Severity const& severity, std::wstring const& message) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back({severity, message});
    }
    // Notifying after the lock is released lets a woken WaitFor take the mutex at once.
    changed.notify_all();
  });
}

LogCapture::~LogCapture() { pelno::sdk::SetLogCallBack(nullptr); }

std::vector<LogCapture::Line> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex);
  return lines;
}

std::size_t LogCapture::Count(std::wstring const& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t n = 0;
  // Substring match, so an empty text counts every line.
  for (auto const& line : lines) n += line.message.find(text) != std::wstring::npos ? 1 : 0;
  return n;
}

std::size_t LogCapture::Count(pelno::sdk::Severity severity, std::wstring const& text) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::size_t n = 0;
  for (auto const& line : lines) {
    n += (line.severity == severity && line.message.find(text) != std::wstring::npos) ? 1 : 0;
  }
  return n;
}

bool LogCapture::WaitFor(std::wstring const& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate is checked before any wait, so a line already captured returns true at once.
  // Clear makes later waits need a new line.
  return changed.wait_for(lock, timeout, [&] {
    for (auto const& line : lines) {
      if (line.message.find(text) != std::wstring::npos) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex);
  lines.clear();
}

bool WaitUntil(std::function<bool()> const& predicate, std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // One last check at the deadline, so a condition that turned true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace pelno::test
