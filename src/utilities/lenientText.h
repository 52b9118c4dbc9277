#pragma once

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

}  // namespace pelno::utilities
