#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelno::utilities {

// Texts end at their first NUL, as they would for the C APIs they come from.
template <typename CharView>
CharView UpToFirstNul(CharView text) {
  auto const nul = text.find(typename CharView::value_type{0});
  return nul == CharView::npos ? text : text.substr(0, nul);
}

// Decodes UTF-8 into one wide character per code point. Each maximal piece of
// `text` that is not UTF-8 (a byte that starts no sequence, or a sequence cut
// short by the end or by a byte outside the range allowed at its place) is
// handed to `invalid`, which either throws or returns what stands in for the
// piece; valid sequences around it are kept. The per-place ranges keep out
// overlong forms, surrogates and values past U+10FFFF.
template <typename Invalid>
std::wstring DecodeUtf8(std::string_view text, Invalid&& invalid) {
  static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto const lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The range of the second byte; every later one is 80..BF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;   // below: overlong
      if (lead == 0xED) high = 0x9F;  // above: surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;   // below: overlong
      if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    }
    std::size_t taken = 1;
    while (taken < length && i + taken < text.size()) {
      auto const next = static_cast<uint8_t>(text[i + taken]);
      if (next < low || next > high) break;
      cp = (cp << 6) | (next & 0x3F);
      low = 0x80;
      high = 0xBF;
      ++taken;
    }
    if (length != 0 && taken == length) {
      out.push_back(static_cast<wchar_t>(cp));
    } else {
      out.push_back(invalid());
    }
    i += taken;
  }
  return out;
}

}  // namespace pelno::utilities
