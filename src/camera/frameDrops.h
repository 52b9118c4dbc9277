#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pelno::camera {

// Why a frame the camera sent never reached the image callback.
enum class FrameDropCause : std::size_t {
  Overwritten,       // the stream kept only the newest frame while the driver was busy
  NoStreamBuffer,    // the stream had no free buffer for it
  Missing,           // it never arrived whole enough to be known as a frame
  Incomplete,        // packets of it were lost
  NoImageData,       // its buffer carried no image
  QueueFull,         // the image queue was full: the image callback is too slow
  WrongFormat,       // the output cannot be made from the format it came in
  ConversionFailed,  // converting it to the output format failed
  Count
};
constexpr std::size_t FRAME_DROP_CAUSES = static_cast<std::size_t>(FrameDropCause::Count);
using FrameDropCounts = std::array<uint64_t, FRAME_DROP_CAUSES>;

// "incomplete", "queue full", ...; in the header, for clients of the exported camera.
inline char const* FrameDropCauseName(FrameDropCause cause) {
  constexpr std::array<char const*, FRAME_DROP_CAUSES> NAMES{
      "overwritten", "no stream buffer", "missing", "incomplete", "no image data", "queue full", "wrong format",
      "conversion failed"};
  return NAMES.at(static_cast<std::size_t>(cause));
}

// The frames one camera dropped, by cause, and their report: the first drop is
// logged at once, later ones together at most once every REPORT_INTERVAL, so that
// a stream that keeps losing frames is heard of without a line a frame.
//
// Count and ReportIfDue run on the acquisition thread; ReportHeld on whoever
// has ended that thread; Totals on any thread.
class FrameDrops {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds REPORT_INTERVAL{10};

  void Count(FrameDropCause cause, uint64_t frames = 1);
  // Logs the drops since the last report, unless that report is younger than REPORT_INTERVAL.
  void ReportIfDue(Clock::time_point now);
  // Logs whatever is held back (the stream stops).
  void ReportHeld();
  FrameDropCounts Totals() const;

 private:
  void Report(Clock::time_point now);

  std::array<std::atomic<uint64_t>, FRAME_DROP_CAUSES> totals{};
  FrameDropCounts reported{};
  std::optional<Clock::time_point> lastReport;
};

}  // namespace pelno::camera
