#pragma once

#include <string>
#include <string_view>

#include "pelno/sdk/exception.h"
#include "pelno/sdk/utilities.h"

namespace pelno::utilities {

// Wide log text from narrow text the SDK does not control (system messages,
// exception texts). Invalid UTF-8 must not turn a report into a new failure,
// so its bytes are then shown one character each.
inline std::wstring LogText(std::string_view const& text) {
  try {
    return ConvertOrdinaryToWide(text, ORDINARY_UTF8, WIDE_UTF32);
  } catch (pelno::sdk::Exception const&) {
    std::wstring bytes;
    for (char const c : text) bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
  }
}

}  // namespace pelno::utilities
