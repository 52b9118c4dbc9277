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
    std::wstring repaired(text.substr(0, text.find(L'\0')));
    for (wchar_t& c : repaired) {
      auto const code = static_cast<uint32_t>(c);
      if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) c = L'\uFFFD';
    }
    return ConvertWideToOrdinary(repaired, {}, {});
  }
}

}  // namespace pelno::utilities
