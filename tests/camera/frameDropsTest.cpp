/*
 * Checks how FrameDrops counts dropped camera frames by cause and throttles its warnings. The
 * first drop is logged at once; later drops are gathered and logged together once ten seconds have
 * passed since the last report. ReportHeld logs whatever is still gathered. Time is supplied as
 * offsets from a fixed start, so no real waiting happens.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "camera/frameDrops.h"
#include "support/logCapture.h"

namespace pelno::test {
namespace {

using namespace std::chrono_literals;
using pelno::camera::FrameDropCause;
using pelno::camera::FrameDrops;
using pelno::sdk::Severity;

class FrameDropReport : public ::testing::Test {
 protected:
  std::size_t Reports() const { return log.Count(Severity::WARNING, L"camera frame"); }
  std::wstring LastReport() const {
    auto const lines = log.Lines();
    // An empty string when nothing was logged, so back() is never called on an empty list.
    return lines.empty() ? L"" : lines.back().message;
  }

  LogCapture log;
  FrameDrops drops;
  // Fixed reference point, so each call receives an exact offset from it.
  FrameDrops::Clock::time_point const start = FrameDrops::Clock::now();
};

TEST_F(FrameDropReport, TheFirstDropIsToldAtOnceTheRestAtMostEveryTenSecondsWithCountAndCause) {
  drops.ReportIfDue(start);
  EXPECT_EQ(Reports(), 0u) << "nothing dropped, nothing to tell";

  drops.Count(FrameDropCause::Incomplete);
  drops.ReportIfDue(start);
  EXPECT_EQ(Reports(), 1u);
  EXPECT_EQ(LastReport(), L"Dropped 1 camera frame: 1 incomplete (packets lost on the way)");

  // A stream that keeps losing frames: held back inside the window...
  drops.Count(FrameDropCause::Overwritten, 30);
  drops.Count(FrameDropCause::QueueFull, 2);
  drops.ReportIfDue(start + 1s);
  drops.ReportIfDue(start + 9900ms);
  EXPECT_EQ(Reports(), 1u);
  // ...and told together once it has closed.
  drops.ReportIfDue(start + 10s);
  EXPECT_EQ(Reports(), 2u);
  // 30 overwritten plus 2 queue full gives 32, and the span is measured from the previous report.
  EXPECT_EQ(LastReport(),
            L"Dropped 32 camera frames in the last 10.0 s: 30 overwritten (the stream kept only the newest frame while "
            L"the driver was busy), 2 queue full (the image callback is too slow)");

  // A quiet window tells nothing; the next drop after it is told at once.
  drops.ReportIfDue(start + 25s);
  EXPECT_EQ(Reports(), 2u);
  drops.Count(FrameDropCause::NoStreamBuffer);
  // The last report was at 10 s, so the drop logged at 26 s shows a span of 16.0 s.
  drops.ReportIfDue(start + 26s);
  EXPECT_EQ(Reports(), 3u);
  EXPECT_EQ(LastReport(), L"Dropped 1 camera frame in the last 16.0 s: 1 no stream buffer (the stream had no free buffer)");

  // What is held back when the stream stops is told then.
  drops.Count(FrameDropCause::WrongFormat);
  // 27 s is only 1 s after the report at 26 s, so this drop is held back.
  drops.ReportIfDue(start + 27s);
  EXPECT_EQ(Reports(), 3u);
  drops.ReportHeld();
  EXPECT_EQ(Reports(), 4u);
  EXPECT_NE(LastReport().find(L" s: 1 wrong format ("), std::wstring::npos);

  // Totals hold every count since construction, indexed by cause, whatever was reported.
  auto const totals = drops.Totals();
  EXPECT_EQ(totals[static_cast<std::size_t>(FrameDropCause::Overwritten)], 30u);
  EXPECT_EQ(totals[static_cast<std::size_t>(FrameDropCause::Incomplete)], 1u);
  EXPECT_EQ(totals[static_cast<std::size_t>(FrameDropCause::Missing)], 0u);
}

}  // namespace
}  // namespace pelno::test
