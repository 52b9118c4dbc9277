#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelno/sdk/utilities.h"

namespace pelno::utilities {

// For texts that are only logged (exception texts, names): bytes that are not
// UTF-8 are shown as U+FFFD instead of throwing from a failure path.
inline std::wstring WidenLeniently(std::string_view text) {
  try {
    return ConvertOrdinaryToWide(text, {}, {});
  } catch (pelno::sdk::Exception const&) {
    std::wstring out;
    for (char const c : text) {
      if (c == '\0') break;
      auto const byte = static_cast<unsigned char>(c);
      out.push_back(byte < 0x80 ? static_cast<wchar_t>(byte) : L'\uFFFD');
    }
    return out;
  }
}

// The other way, for log lines: a wide character UTF-8 cannot carry (a surrogate,
// a value past U+10FFFF) is written as U+FFFD; the line is never lost.
inline std::string NarrowLeniently(std::wstring_view text) {
  try {
    return ConvertWideToOrdinary(text, {}, {});
  } catch (pelno::sdk::Exception const&) {
    std::string out;
    for (wchar_t const c : text) {
      if (c == L'\0') break;
      auto code = static_cast<uint32_t>(c);
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    }
    return out;
  }
}

}  // namespace pelno::utilities
