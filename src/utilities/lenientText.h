#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pelno/sdk/utilities.h"
#include "utilities/utf8Decoder.h"

namespace pelno::utilities {

// For texts that are only logged (exception texts, names): what is not UTF-8 is
// shown as U+FFFD, one for each maximal piece that is not (a stray byte, a
// sequence cut short), and the text around it is kept. Up to the first NUL, as
// the strict conversion.
inline std::wstring WidenLeniently(std::string_view text) {
  return DecodeUtf8(UpToFirstNul(text), [] { return L'\uFFFD'; });
}

// The other way, for log lines: a UTF-16 surrogate pair held in two wide
// characters is joined into its one character; anything else UTF-8 cannot carry
// (a lone surrogate, a value past U+10FFFF) is written as U+FFFD. The line is
// never lost.
inline std::string NarrowLeniently(std::wstring_view text) {
  try {
    return ConvertWideToOrdinary(text, {}, {});
  } catch (pelno::sdk::Exception const&) {
    auto const isHigh = [](uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; };
    auto const isLow = [](uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
    std::wstring_view const line = UpToFirstNul(text);
    std::wstring repaired;
    repaired.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
      auto const c = static_cast<uint32_t>(line[i]);
      if (isHigh(c) && i + 1 < line.size() && isLow(static_cast<uint32_t>(line[i + 1]))) {
        auto const low = static_cast<uint32_t>(line[++i]);
        repaired.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00)));
      } else if (c > 0x10FFFF || isHigh(c) || isLow(c)) {
        repaired.push_back(L'\uFFFD');
      } else {
        repaired.push_back(line[i]);
      }
    }
    return ConvertWideToOrdinary(repaired, {}, {});
  }
}

}  // namespace pelno::utilities
