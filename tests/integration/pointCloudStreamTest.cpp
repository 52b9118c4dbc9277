#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "pointCloudStreamFixture.h"

using pelno::test::PointCloudPayload;

namespace {

struct Ring {
  char const* name;
  unsigned long slots;
};

class PointCloudStreamEndToEnd : public pelno::test::PointCloudStreamTest,
                                 public ::testing::WithParamInterface<std::tuple<uint8_t, Ring>> {};

// At 5,000 lines a second the default ring may overflow on a loaded machine:
// lost lines must then be reported. Only a ring that holds the whole stream
// promises that none is lost.
TEST_P(PointCloudStreamEndToEnd, EveryLineIsDeliveredInOrderAndIntactOrReportedAsDiscarded) {
  auto const& [pointType, ring] = GetParam();
  size_t const delivered = StreamAndAccount(pointType, ring.slots);
  if (ring.slots > LINES) {
    EXPECT_EQ(delivered, LINES);
  }
}

Ring const RINGS[] = {
    {"DefaultRing", 112},
    {"RingHoldingTheWholeStream", pelno::test::PointCloudStreamTest::LINES + 1},
};

INSTANTIATE_TEST_SUITE_P(
    BothPointTypes, PointCloudStreamEndToEnd,
    ::testing::Combine(::testing::Values(PointCloudPayload::COMPACT, PointCloudPayload::EXTENDED),
                       ::testing::ValuesIn(RINGS)),
    [](auto const& info) {
      return std::string(std::get<0>(info.param) == PointCloudPayload::COMPACT ? "Compact" : "Extended") +
             std::get<1>(info.param).name;
    });

}  // namespace
