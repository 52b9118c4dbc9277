/*
 * Tests the parameter checks for a port, an IPv4 address and a pixel format name. Each test runs a
 * table of inputs through one function and compares the result. The pixel format test also checks
 * that a refused name leaves the output untouched, and that pixelFormatNames lists exactly the
 * names the parser takes.
 */
#include <gtest/gtest.h>

#include <string>

#include "pelno/sdk/image.h"
#include "pelno_ros2/parameters.hpp"

using pelno_ros2::utils::parsePixelFormatString;
using pelno_ros2::utils::pixelFormatNames;
using pelno_ros2::utils::validateIpAddress;
using pelno_ros2::utils::validatePort;

namespace {

TEST(Parameters, PortMustBeOneTo65535) {
  struct Case {
    int port;
    bool valid;
  };
  // Both ends, 1 and 65535, are accepted; 0, 65536 and negative values are refused.
  for (auto const& c : {Case{1, true}, Case{4000, true}, Case{65535, true}, Case{0, false}, Case{65536, false},
                        Case{-1, false}, Case{-65535, false}}) {
    EXPECT_EQ(validatePort(c.port), c.valid) << c.port;
  }
}

TEST(Parameters, IpAddressMustBeFourDecimalBytes) {
  struct Case {
    char const* address;
    bool valid;
  };
  // Zero-padded three-digit groups pass, but a four-digit group such as 0255 is refused even
  // though its value is 255. Leading or trailing whitespace, an empty group and a trailing newline
  // are refused too.
  for (auto const& c :
       {Case{"10.10.100.11", true}, Case{"255.255.255.255", true}, Case{"0.0.0.0", true}, Case{"010.001.000.255", true},
        Case{"256.1.1.1", false}, Case{"1.2.3", false}, Case{"1.2.3.4.5", false}, Case{"1.2.3.4 ", false},
        Case{" 1.2.3.4", false}, Case{"", false}, Case{"a.b.c.d", false}, Case{"1.2.3.0255", false},
        Case{"1..2.3", false}, Case{"1.2.3.4\n", false}}) {
    EXPECT_EQ(validateIpAddress(c.address), c.valid) << '"' << c.address << '"';
  }
}

TEST(Parameters, PixelFormatNamesAreExact) {
  struct Case {
    char const* name;
    pelno::sdk::PixelFormat format;
  };
  for (auto const& c : {Case{"BayerRG8", pelno::sdk::BayerRG8}, Case{"BayerRG12", pelno::sdk::BayerRG12},
                        Case{"BayerRG12packed", pelno::sdk::BayerRG12packed}, Case{"RGB8", pelno::sdk::RGB8},
                        Case{"RGB12", pelno::sdk::RGB12}}) {
    auto format = static_cast<pelno::sdk::PixelFormat>(0);
    EXPECT_TRUE(parsePixelFormatString(c.name, format)) << c.name;
    EXPECT_EQ(format, c.format) << c.name;
  }
  // Matching is exact and case-sensitive: "BayerRG12Packed" differs from the accepted
  // "BayerRG12packed" only in one capital letter.
  for (char const* name : {"rgb8", "RGB 8", "BayerRG12Packed", "RGB8 ", "", "Mono8"}) {
    // RGB12 serves as a sentinel here; a failed parse must not overwrite it.
    auto format = pelno::sdk::RGB12;
    EXPECT_FALSE(parsePixelFormatString(name, format)) << name;
    EXPECT_EQ(format, pelno::sdk::RGB12) << name << ": output left as it was";
  }
  // The names a refusal lists are the ones taken, in the order of their values.
  auto const names = pixelFormatNames();
  ASSERT_EQ(names.size(), 5u);
  for (size_t i = 0; i < names.size(); ++i) {
    auto format = static_cast<pelno::sdk::PixelFormat>(0);
    EXPECT_TRUE(parsePixelFormatString(names[i], format)) << names[i];
    // Index i must parse to value i + 1, so the five formats take the values 1 to 5 in list order.
    EXPECT_EQ(static_cast<size_t>(format), i + 1) << names[i];
  }
}

}  // namespace
