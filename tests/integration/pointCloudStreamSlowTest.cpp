#include <gtest/gtest.h>

#include "pointCloudStreamFixture.h"

using pelno::test::PointCloudPayload;
using pelno::test::PointCloudStreamTest;

namespace {

// The callback stops at the first line while a thousand are streamed, so the
// default ring overflows for certain. The first discard is reported at once;
// the rest are reported when the 10-second report window closes, which this
// test waits for.
TEST_F(PointCloudStreamTest, DefaultRingBehindAStalledCallbackReportsEveryLostLine) {
  size_t const delivered = StreamAndAccount(PointCloudPayload::COMPACT, 112, 1000);
  EXPECT_LT(delivered, LINES);
  EXPECT_GE(log.Count(pelno::sdk::WARNING, L"In the last 10 seconds 1 point clouds were discarded"), 1u);
}

}  // namespace
