#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/utilities.h"
#include "utilities/lenientText.h"

using pelno::utilities::ConvertOrdinaryToWide;
using pelno::utilities::ConvertWideToOrdinary;
using pelno::utilities::WidenLeniently;

namespace {

std::wstring ToWide(std::string_view text) { return ConvertOrdinaryToWide(text, {}, {}); }
std::string ToNarrow(std::wstring_view text) { return ConvertWideToOrdinary(text, {}, {}); }

struct Pair {
  std::string utf8;
  std::wstring wide;
};

TEST(TextConversion, RoundTripsEveryEncodedLength) {
  std::vector<Pair> const cases{
      {"", L""},
      {"a", L"a"},
      {"\x7f", L"\x7f"},
      {"\xc2\x80", L"\u0080"},
      {"\xc3\xa9", L"\u00e9"},
      {"\xdf\xbf", L"\u07ff"},
      {"\xe0\xa0\x80", L"\u0800"},
      {"\xe2\x82\xac", L"\u20ac"},
      {"\xed\x9f\xbf", L"\ud7ff"},
      {"\xee\x80\x80", L"\ue000"},
      {"\xef\xbf\xbf", L"\uffff"},
      {"\xf0\x90\x80\x80", L"\U00010000"},
      {"\xf0\x9f\x98\x80", L"\U0001F600"},
      {"\xf4\x8f\xbf\xbf", L"\U0010FFFF"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80!", L"caf\u00e9 \U0001F600!"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(ToWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
    EXPECT_EQ(ToNarrow(c.wide), c.utf8) << testing::PrintToString(c.utf8);
  }
}

TEST(TextConversion, StopsAtTheFirstNul) {
  // What follows the NUL is not looked at, so invalid text there does not matter.
  EXPECT_EQ(ToWide(std::string_view("ab\0\xff", 4)), L"ab");
  EXPECT_EQ(ToWide(std::string_view("\0x", 2)), L"");
  EXPECT_EQ(ToNarrow(std::wstring_view(L"ab\0c", 4)), "ab");
  std::wstring const invalidAfterNul{L'a', L'\0', static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(ToNarrow(invalidAfterNul), "a");
}

template <typename Call>
void ExpectConversionError(Call const& call, char const* expectedWhat, std::string const& label) {
  try {
    call();
    ADD_FAILURE() << "no exception for " << label;
  } catch (pelno::sdk::Exception const& e) {
    EXPECT_EQ(e.GetType(), pelno::sdk::TEXT_CONVERSION_FAILED) << label;
    EXPECT_STREQ(e.what(), expectedWhat) << label;
  }
}

TEST(TextConversion, RejectsInvalidUtf8) {
  std::vector<std::string> const invalid{
      "\xff",  // never a UTF-8 byte
      "\xfe",  //
      "\x80",  // continuation without a lead byte
      "a\xbf"
      "b",                     //
      "\xc0\x80",              // overlong NUL
      "\xc1\xbf",              // overlong 2-byte form
      "\xe0\x80\x80",          // overlong 3-byte forms
      "\xe0\x9f\xbf",          //
      "\xf0\x80\x80\x80",      // overlong 4-byte forms
      "\xf0\x8f\xbf\xbf",      //
      "\xed\xa0\x80",          // surrogates U+D800 and U+DFFF
      "\xed\xbf\xbf",          //
      "\xf4\x90\x80\x80",      // U+110000
      "\xf5\x80\x80\x80",      //
      "\xf8\x88\x80\x80\x80",  // 5-byte form
      "\xc3",                  // truncated sequences
      "\xe2\x82",              //
      "\xf0\x9f\x98",          //
      "ok\xc3",                //
      "\xc3"
      "A",             // lead byte followed by a non-continuation byte
      "\xe2\x28\xa1",  //
  };
  for (auto const& text : invalid) {
    ExpectConversionError([&] { ToWide(text); },
                          "Exception: Unspecified error. Extra information: MultiByteToWideChar failed",
                          testing::PrintToString(text));
  }
}

TEST(TextConversion, RejectsWideValuesOutsideUnicodeScalars) {
  for (uint32_t const value : {0x110000u, 0xD800u, 0xDFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    std::wstring const text{L'a', static_cast<wchar_t>(value)};
    ExpectConversionError([&] { ToNarrow(text); },
                          "Exception: Unspecified error. Extra information: WideCharToMultiByte failed",
                          std::to_string(value));
  }
}

// Only what is not UTF-8 becomes U+FFFD, one for each maximal piece that cannot
// be completed; every valid sequence around it is kept.
TEST(TextConversion, WidenLenientlyReplacesOnlyWhatIsNotUtf8) {
  std::vector<Pair> const cases{
      {"plain ascii", L"plain ascii"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", L"caf\u00e9 \u20ac \U0001F600"},
      {"\xef\xbf\xbd", L"\uFFFD"},  // the replacement character itself is valid
      // Lone continuation bytes.
      {"a\x80"
       "b",
       L"a\uFFFDb"},
      {"\xbf\xbf", L"\uFFFD\uFFFD"},
      // A bad byte between valid multi-byte sequences.
      {"\xc3\xa9\xff\xe2\x82\xac", L"\u00e9\uFFFD\u20ac"},
      // Truncated at the end: one replacement for what was begun.
      {"ok\xc3", L"ok\uFFFD"},
      {"\xe2\x82", L"\uFFFD"},
      {"\xf0\x9f\x98", L"\uFFFD"},
      {"\xf0\x9f\x98\x80\xf0\x9f", L"\U0001F600\uFFFD"},
      // Cut short by a byte that cannot continue it; that byte is kept when valid.
      {"\xe2\x82"
       "A",
       L"\uFFFDA"},
      {"\xe2\x28\xa1", L"\uFFFD(\uFFFD"},
      // Overlong forms.
      {"\xc0\x80", L"\uFFFD\uFFFD"},
      {"\xc1\xbf", L"\uFFFD\uFFFD"},
      {"\xe0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x8f\xbf\xbf", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Surrogates encoded in UTF-8.
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
      {"x\xed\xbf\xbfy", L"x\uFFFD\uFFFD\uFFFDy"},
      // Past U+10FFFF, and bytes above F4.
      {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf5\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xff", L"\uFFFD"},
      {"\xf8\x88\x80\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Mixed.
      {"Gr\xc3\xbc\xc3\x9f \xff Gott \xe2\x82\xac\xe2\x82 \xf0\x9f\x98\x80",
       L"Gr\u00fc\u00df \uFFFD Gott \u20ac\uFFFD \U0001F600"},
      // Up to the first NUL, as the strict conversion.
      {std::string("a\xff\0\xff", 4), L"a\uFFFD"},
  };
  for (auto const& c : cases) EXPECT_EQ(WidenLeniently(c.utf8), c.wide) << testing::PrintToString(c.utf8);
}

}  // namespace
