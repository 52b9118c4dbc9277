/*
 * Converts between UTF-8 ordinary text and UTF-32 wide text, cutting both directions at the first
 * NUL. Decoding is strict: the first malformed piece of input throws instead of being replaced.
 * Encoding refuses any wide value that is a surrogate or lies past U+10FFFF. Both directions
 * report failure as a pelno::sdk::Exception carrying TEXT_CONVERSION_FAILED.
 */
#include <cstdint>

#include "pelno/sdk/utilities.h"
#include "utilities/utf8Decoder.h"

namespace pelno::utilities {

namespace {

constexpr char32_t MAX_CODE_POINT = 0x10FFFF;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

[[noreturn]] void FailNarrowToWide() {
  throw pelno::sdk::Exception(std::string("MultiByteToWideChar failed"), pelno::sdk::TEXT_CONVERSION_FAILED);
}

[[noreturn]] void FailWideToNarrow() {
  throw pelno::sdk::Exception(std::string("WideCharToMultiByte failed"), pelno::sdk::TEXT_CONVERSION_FAILED);
}

// Worked example: U+00E9 is below 0x800, so it takes two bytes, 0xC0|(0xE9>>6) = 0xC3 and
// 0x80|(0xE9&0x3F) = 0xA9.
std::string EncodeUtf8(std::wstring_view const text) {
  std::string out;
  // ASCII-only text needs exactly one byte per character, so this reservation covers that case
  // without growth.
  out.reserve(text.size());
  for (wchar_t const wc : text) {
    // The cast goes through uint32_t so that a wchar_t with its top bit set becomes a large value,
    // which the range check below rejects, rather than a negative one.
    auto const cp = static_cast<char32_t>(static_cast<uint32_t>(wc));
    if (cp > MAX_CODE_POINT || IsSurrogate(cp)) FailWideToNarrow();
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Any failure inside a conversion, allocation included, surfaces as the one code-31 error.
std::wstring ConvertOrdinaryToWide(std::string_view const& text, OrdinaryEncoding, WideEncoding) {
  try {
    return DecodeUtf8(UpToFirstNul(text), []() -> wchar_t { FailNarrowToWide(); });
  } catch (...) {
    FailNarrowToWide();
  }
}

std::string ConvertWideToOrdinary(std::wstring_view const& text, WideEncoding, OrdinaryEncoding) {
  try {
    return EncodeUtf8(UpToFirstNul(text));
  } catch (...) {
    FailWideToNarrow();
  }
}

}  // namespace pelno::utilities
