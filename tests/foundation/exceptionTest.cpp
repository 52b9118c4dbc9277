/*
 * Checks the text and code of the SDK's Exception and the names ToString gives to error codes and
 * sensor states. A message is "Exception: " plus a fixed text chosen by the code, followed by "
 * Extra information: " and the extra text when that is not empty. Codes without a text of their
 * own fall back to the unspecified one. Wide extra text is converted to UTF-8, and when that
 * conversion fails an exception with code 31 and the conversion's name is thrown instead.
 */
#include <gtest/gtest.h>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/utilities.h"

using pelno::sdk::Exception;
using pelno::sdk::SensorError;

namespace {

struct TextCase {
  int code;
  std::string extra;
  std::string expected;
};

// Lets gtest print a failing case as its code and extra text instead of raw bytes.
void PrintTo(TextCase const& c, std::ostream* os) { *os << "code " << c.code << ", extra \"" << c.extra << '"'; }

class ExceptionText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ExceptionText, ComposesFixedTextAndExtra) {
  auto const& c = GetParam();
  // The code is cast from a plain int, so values outside the listed codes, even negative ones, can
  // be tried.
  Exception const e(c.extra, static_cast<SensorError>(c.code));
  EXPECT_STREQ(e.what(), c.expected.c_str());
  EXPECT_EQ(static_cast<int>(e.GetType()), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ExceptionText,
    ::testing::Values(
        TextCase{6, "", "Exception: Failed to stop the sensor. Please check the sensor's configuration and try again."},
        TextCase{31, "MultiByteToWideChar failed",
                 "Exception: Unspecified error. Extra information: MultiByteToWideChar failed"},
        TextCase{11, "", "Exception: The command buffer of the sensor is full. The previous command "},
        TextCase{11, "x",
                 "Exception: The command buffer of the sensor is full. The previous command  Extra information: x"},
        TextCase{0, "", "Exception: Failed to connect to the sensor on the provided IP and port."},
        TextCase{1, "", "Exception: Unspecified error."}, TextCase{14, "", "Exception: Unspecified error."},
        TextCase{19, "", "Exception: Unspecified error."}, TextCase{26, "", "Exception: Unspecified error."},
        TextCase{28, "", "Exception: Unspecified error."}, TextCase{30, "", "Exception: Unspecified error."},
        TextCase{32, "", "Exception: Unspecified error."}, TextCase{1000, "", "Exception: Unspecified error."},
        TextCase{-1, "", "Exception: Unspecified error."},
        TextCase{27, "jpeg",
                 "Exception: An error occurred that is not specifically handled by this SDK. Extra "
                 "information: jpeg"},
        TextCase{18, "",
                 "Exception: A critical hardware error occurred in the sensor. Part of the sensor might be "
                 "unresponsive or might be shut down to protect it. Unpower the sensor and reboot it."}),
    [](::testing::TestParamInfo<TextCase> const& info) {
      // Builds each instance name from its code and whether it has extra text. Negatives are
      // spelled out because test names allow only letters, digits and underscores, so -1 gives
      // CodeMinus1 and 27 with extra gives Code27WithExtra.
      auto const& c = info.param;
      return (c.code < 0 ? "CodeMinus" + std::to_string(-c.code) : "Code" + std::to_string(c.code)) +
             (c.extra.empty() ? "" : "WithExtra");
    });

TEST(Exception, WideExtraArrivesAsUtf8) {
  // The wide extra must come out as the UTF-8 bytes of the same text.
  Exception const e(std::wstring(L"caf\u00e9"), static_cast<SensorError>(13));
  EXPECT_STREQ(e.what(), "Exception: The payload of the previous command is incorrect. Extra information: caf\xc3\xa9");
}

TEST(Exception, InvalidWideExtraThrowsConversionError) {
  try {
    // 0x110000 lies past the last Unicode code point, so converting it fails, and that failure's
    // exception replaces the one being built.
    Exception const e(std::wstring(1, static_cast<wchar_t>(0x110000)), static_cast<SensorError>(5));
    FAIL() << "expected the conversion exception";
  } catch (Exception const& e) {
    EXPECT_EQ(e.GetType(), 31);
    EXPECT_STREQ(e.what(), "Exception: Unspecified error. Extra information: WideCharToMultiByte failed");
  }
}

TEST(Exception, ToStringTables) {
  using pelno::utilities::ToString;
  struct Row {
    int code;
    std::wstring name;
  };
  // Codes 2 to 9 and 27 have names; every other value, including 0, 1, 10, 26 and negatives, gives
  // "Unknown error".
  for (auto const& row : std::vector<Row>{{2, L"ACTION_ILLEGAL_SENSOR_RUNNING"},
                                          {3, L"ACTION_ILLEGAL_SENSOR_NOT_INITIALISED"},
                                          {4, L"UNABLE_TO_INITIALISE"},
                                          {5, L"UNABLE_TO_START"},
                                          {6, L"UNABLE_TO_STOP"},
                                          {7, L"UNABLE_TO_CLOSE"},
                                          {8, L"SENSOR_ALREADY_INITIALIZED"},
                                          {9, L"ACTION_ILLEGAL_NOT_RUNNING"},
                                          {27, L"UNKNOWN_ERROR"},
                                          {0, L"Unknown error"},
                                          {1, L"Unknown error"},
                                          {10, L"Unknown error"},
                                          {26, L"Unknown error"},
                                          {-3, L"Unknown error"}}) {
    EXPECT_EQ(ToString(static_cast<SensorError>(row.code)), row.name) << row.code;
  }
  using pelno::sdk::SensorState;
  std::vector<std::wstring> const states{L"Unknown", L"UnInitialized", L"Idle", L"Running", L"Error", L"Invalid"};
  for (int s = 0; s < 6; ++s) EXPECT_EQ(ToString(static_cast<SensorState>(s)), states[s]);
  // A state outside 0 to 5 maps to Invalid, the same name as state 5.
  EXPECT_EQ(ToString(static_cast<SensorState>(-1)), L"Invalid");
}

}  // namespace
