/*
 * Counts dropped frames per cause in atomics and turns them into throttled warning lines. Count
 * only adds to the totals. ReportIfDue decides from the time of the last line whether Report runs,
 * and Report logs the totals minus those at the last line, then remembers both.
 */
#include "camera/frameDrops.h"

#include <cstdio>
#include <string>

#include "utilities/logging.h"

namespace pelno::camera {

namespace {

// Indexed by FrameDropCause, so its order must follow the enum.
constexpr std::array<wchar_t const*, FRAME_DROP_CAUSES> REASONS{
    L"the stream kept only the newest frame while the driver was busy",
    L"the stream had no free buffer",
    L"never arrived",
    L"packets lost on the way",
    L"the buffer held no image",
    L"the image callback is too slow",
    L"the output cannot be made from the camera's pixel format",
    L"converting to the output format failed",
};

std::wstring Seconds(FrameDrops::Clock::duration elapsed) {
  wchar_t text[32];
  // One decimal: 12.34 s becomes "12.3".
  std::swprintf(text, sizeof text / sizeof text[0], L"%.1f", std::chrono::duration<double>(elapsed).count());
  return text;
}

}  // namespace

void FrameDrops::Count(FrameDropCause cause, uint64_t frames) {
  // Relaxed order is enough, because readers only want the counts and nothing is ordered against
  // them.
  totals[static_cast<std::size_t>(cause)].fetch_add(frames, std::memory_order_relaxed);
}

void FrameDrops::ReportIfDue(Clock::time_point now) {
  // With no report yet, the first drop is logged at once.
  if (lastReport && now - *lastReport < REPORT_INTERVAL) return;
  Report(now);
}

void FrameDrops::ReportHeld() { Report(Clock::now()); }

FrameDropCounts FrameDrops::Totals() const {
  FrameDropCounts counts{};
  for (std::size_t i = 0; i < FRAME_DROP_CAUSES; ++i) counts[i] = totals[i].load(std::memory_order_relaxed);
  return counts;
}

void FrameDrops::Report(Clock::time_point now) {
  FrameDropCounts const counts = Totals();
  uint64_t dropped = 0;
  std::wstring causes;
  for (std::size_t i = 0; i < FRAME_DROP_CAUSES; ++i) {
    uint64_t const frames = counts[i] - reported[i];
    if (frames == 0) continue;
    dropped += frames;
    if (!causes.empty()) causes += L", ";
    std::string const name = FrameDropCauseName(static_cast<FrameDropCause>(i));
    // For example, an incomplete total of 7 against 4 at the last report adds "3 incomplete
    // (packets lost on the way)".
    causes += std::to_wstring(frames) + L" " + std::wstring(name.begin(), name.end()) + L" (" + REASONS[i] + L")";
  }
  // A quiet check logs nothing and leaves lastReport old, so the first drop after a quiet interval
  // is reported at once.
  if (dropped == 0) return;
  std::wstring line = L"Dropped " + std::to_wstring(dropped) + (dropped == 1 ? L" camera frame" : L" camera frames");
  if (lastReport) line += L" in the last " + Seconds(now - *lastReport) + L" s";
  PELNO_LOG(pelno::sdk::WARNING, line + L": " + causes);
  reported = counts;
  lastReport = now;
}

}  // namespace pelno::camera
