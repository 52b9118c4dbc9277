/*
 * Checks a build against a fake sensor that never answers its status request. The build fails with
 * COMMAND_TIMED_OUT after 5 to 7 seconds, having sent only that request. The half-built sensor
 * stays owned by the factory, still forwards an error frame to the error callback, and is
 * destroyed, closing the connection, only when the factory is released.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "pelno/sdk/logging.h"
#include "pelno/sdk/sensorFactory.h"
#include "sensorFactoryFixture.h"
#include "support/expectFailure.h"

using pelno::sdk::SensorFactory;
using pelno::test::ExpectFailure;
using pelno::test::SensorFactoryTest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t STATUS_REQUEST = 0x6000;
constexpr uint32_t SENSOR_ERROR_PAYLOAD_INCORRECT = 0x2808;

TEST_F(SensorFactoryTest, SilentSensorMakesBuildTimeOutAfter5000ms) {
  fake.SetResponder(STATUS_REQUEST, nullptr);
  // Optional so the factory can be released at a chosen point, after the error check.
  std::optional<SensorFactory> factory(std::in_place);
  Wire(*factory);
  auto const start = std::chrono::steady_clock::now();
  ExpectFailure([&] { Build(*factory); }, pelno::sdk::COMMAND_TIMED_OUT,
                "The command timed out. Did not receive response.");
  auto const elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 5000ms);
  EXPECT_LT(elapsed, 7000ms);
  ASSERT_EQ(fake.Frames().size(), 1u);
  EXPECT_EQ(fake.Frames()[0].id, STATUS_REQUEST);

  // The half-built sensor stays with the factory and still dispatches what arrives.
  fake.SendFrame(SENSOR_ERROR_PAYLOAD_INCORRECT, {0});
  ASSERT_TRUE(errors.WaitForCount(1));
  EXPECT_EQ(errors.Errors()[0].code, pelno::sdk::PAYLOAD_INCORRECT);

  // Raised so that "Destructing Sensor" is logged when the factory releases it.
  pelno::sdk::SetLogSeverity(pelno::sdk::DEBUG);
  factory.reset();
  EXPECT_TRUE(log.WaitFor(L"Destructing Sensor"));
  EXPECT_TRUE(fake.WaitForClientClose());
}

}  // namespace
